#pragma once
// MCP server over a byte stream: one JSON-RPC 2.0 message per line, answered strictly in order.
// Every request is authorized afresh; the only state kept is the protocol version last
// negotiated, which decides whether a JSON array is a batch.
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
  // `outputFd` in one write. Returns when the input ends or the output is closed. A message over
  // 1 MiB stops with invalidArgument "request too large"; other read and write failures stop
  // with the platform error.
  void run(int inputFd, int outputFd);

  // Answers one message (the line without its line feed): the response without its line feed,
  // or nothing for a notification.
  std::optional<std::string> handleMessage(std::string_view message);

  // The seven tool descriptors in their fixed order.
  static const nlohmann::json& toolDescriptors();

 private:
  // One parsed request (an element of a batch, or the whole message) and its raw text.
  std::optional<std::string> handleRequest(std::string_view message, const nlohmann::json& request);
  nlohmann::json initialize(const nlohmann::json& params);
  nlohmann::json callTool(const nlohmann::json* params);

  BridgeService service_;
  std::string protocolVersion_;
};

}  // namespace sonvella
