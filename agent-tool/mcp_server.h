#pragma once
// MCP server over a byte stream: one JSON-RPC 2.0 message per line, answered strictly in order.
// Keeps no per-connection state; every request is authorized afresh.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agent-bridge/service.h"

namespace sonvella {

inline constexpr std::size_t kMCPReadChunk = 65536;
inline constexpr std::size_t kMCPMessageLimit = 1048576;
inline constexpr const char* kMCPDefaultProtocolVersion = "2025-11-25";

class BridgeMCPServer {
 public:
  explicit BridgeMCPServer(BridgeService service) : service_(std::move(service)) {}

  // Reads messages from `inputFd` until it ends and writes each response, with its line feed, to
  // `outputFd` in one write. A message over 1 MiB stops with invalidArgument "request too large";
  // read and write failures stop with the platform error.
  void run(int inputFd, int outputFd);

  // Answers one message (the line without its line feed): the response without its line feed,
  // or nothing for a notification.
  std::optional<std::string> handleMessage(std::string_view message);

  // The seven tool descriptors in their fixed order.
  static const nlohmann::json& toolDescriptors();

 private:
  nlohmann::json initialize(const nlohmann::json& params);
  nlohmann::json callTool(const nlohmann::json* params);

  BridgeService service_;
};

}  // namespace sonvella
