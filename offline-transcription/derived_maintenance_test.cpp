#include "offline-transcription/derived_maintenance.h"

#include <gtest/gtest.h>

#include "tests/support/job_test_fixture.h"

namespace sonvella::testing {
namespace {

using DerivedMaintenanceTest = JobFixture;

TEST_F(DerivedMaintenanceTest, RemovesOnlyJobsOfDeletedRecordings) {
  auto deleted = addRecording(2, 10);
  auto kept = addRecording(2, 10);
  auto deletedJob = makeJob(deleted);
  auto keptJob = makeJob(kept);
  ScriptedTranscriber transcriber;
  ASSERT_EQ(runWorker(deletedJob.id, transcriber), "");

  // A job of the deleted recording that fails the validity checks stays.
  auto invalid = deletedJob;
  invalid.id = makeUUID();
  invalid.totalSegments = 0;
  writeJobFile(invalid);
  // So do folders that are not job folders.
  std::filesystem::create_directories(configuration.stateRoot / "jobs" / "notes");
  auto misnamed = deletedJob;
  misnamed.id = makeUUID();
  writeJobFile(misnamed);
  auto misnamedFolder = configuration.stateRoot / "jobs" / misnamed.id;
  auto renamedFolder = configuration.stateRoot / "jobs" / makeUUID();
  std::filesystem::rename(misnamedFolder, renamedFolder);

  writeTombstone(deleted.id);
  runDerivedMaintenance(configuration);
  EXPECT_FALSE(std::filesystem::exists(coordinator->jobFolder(deletedJob.id)));
  EXPECT_TRUE(std::filesystem::exists(coordinator->jobFolder(keptJob.id) / "job.json"));
  EXPECT_TRUE(std::filesystem::exists(coordinator->jobFolder(invalid.id) / "job.json"));
  EXPECT_TRUE(std::filesystem::exists(configuration.stateRoot / "jobs" / "notes"));
  EXPECT_TRUE(std::filesystem::exists(renamedFolder / "job.json"));

  // Nothing to do without a state folder or without deletions.
  BridgeConfiguration missing{root / "no-library", root / "no-state", {}, {}};
  EXPECT_NO_THROW(runDerivedMaintenance(missing));
  EXPECT_FALSE(std::filesystem::exists(root / "no-state"));
}

}  // namespace
}  // namespace sonvella::testing
