#pragma once
// The one table of CloudDatabase behaviour, run against every backend.
//
// The cases live in cloud_behaviour_suite_test.cpp (value-parameterized over CloudBackend). A test
// binary that already compiles that file (platform_cloud_test globs every *_test.cpp of this
// folder) instantiates it once per backend:
//
//   INSTANTIATE_TEST_SUITE_P(WebServices, CloudBehaviourTest,
//                            ::testing::Values(CloudBackend{"WebServices", [](const fs::path& folder) {
//                              return std::make_unique<ServerAndClient>(folder);  // owns both
//                            }}),
//                            cloudBackendName);
//
// A binary elsewhere adds ${CMAKE_SOURCE_DIR}/platform/cloud/cloud_behaviour_suite_test.cpp to its
// sources. `make` is called once per test with an empty scratch folder the suite removes after the
// test; it returns a fresh, empty cloud (no zones) that lives as long as the returned object, so a
// backend that needs a server returns an object owning the server too.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/cloud/cloud_database.h"

namespace sonvella::cloud {

struct CloudBackend {
  std::string name;
  std::function<std::unique_ptr<CloudDatabase>(const std::filesystem::path& folder)> make;
};

inline std::string cloudBackendName(const ::testing::TestParamInfo<CloudBackend>& info) { return info.param.name; }

class CloudBehaviourTest : public ::testing::TestWithParam<CloudBackend> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A file of `bytes` in the scratch folder.
  std::filesystem::path writeFile(const std::string& name, const std::string& bytes);
  std::string readFile(const std::filesystem::path& path);

  std::filesystem::path folder_;
  std::unique_ptr<CloudDatabase> db_;
};

}  // namespace sonvella::cloud
