#pragma once
// The embedded cloud: one SQLite database file plus a folder of asset files named by their SHA-256
// ("<database file name>-assets" beside it). Several processes may open the same file at once:
// the database runs in WAL mode, every write is one BEGIN IMMEDIATE transaction, and a busy
// database is waited for (up to kBusyTimeout, ending early on a stop) before serviceUnavailable.
//
// Change tags and sync tokens come from one sequence number raised inside each writing
// transaction, so commit order is token order and a change feed read beside writers misses
// nothing. Deleted records stay as change entries. Assets are shared by digest and counted by the
// records that name them; the last reference gone removes the file. A fetched asset's
// `reference` is its digest; saving a record with such an asset and no file keeps it.
//
// Thread-safe: calls on one object run one at a time (asset copies run outside that lock).
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/cloud/cloud_database.h"

namespace sonvella::cloud {

class SqliteConnection;

class LocalCloudDatabase final : public CloudDatabase {
 public:
  static constexpr std::chrono::milliseconds kBusyTimeout{30000};

  // Whether a missing file is created. Only the phone and the test tools make a cloud; a receiver
  // given a mistyped name must not bind its library to a new empty one.
  enum class Opening { createIfMissing, existingOnly };

  // Opens the database, creating it (and its asset folder) when the file is missing or empty and
  // `opening` allows it; a missing file otherwise is a configuration CloudError. A file that is
  // not a database of ours, or one made by a newer version, is a configuration CloudError;
  // nothing in it is changed.
  explicit LocalCloudDatabase(const std::filesystem::path& databaseFile, Opening opening = Opening::createIfMissing);
  ~LocalCloudDatabase() override;
  LocalCloudDatabase(const LocalCloudDatabase&) = delete;
  LocalCloudDatabase& operator=(const LocalCloudDatabase&) = delete;

  const std::filesystem::path& databaseFile() const { return databaseFile_; }
  const std::filesystem::path& assetFolder() const { return assetFolder_; }

  CloudAccountStatus accountStatus(std::stop_token stop) override;
  std::string currentUserRecordName(std::stop_token stop) override;
  void saveZone(const std::string& zoneName, std::stop_token stop) override;
  void saveZoneSubscription(const std::string& subscriptionID, const std::string& zoneName,
                            std::stop_token stop) override;
  CloudRecord fetchRecord(const std::string& zoneName, const std::string& recordName, std::stop_token stop) override;
  CloudRecord saveRecord(const std::string& zoneName, const CloudRecord& record, std::stop_token stop) override;
  void deleteRecord(const std::string& zoneName, const std::string& recordName, std::stop_token stop) override;
  CloudZoneChanges fetchZoneChanges(const std::string& zoneName, const std::optional<std::string>& syncToken,
                                    const std::vector<std::string>& desiredKeys, int resultsLimit,
                                    std::stop_token stop) override;
  std::string fetchAsset(const CloudAsset& asset, const std::filesystem::path& destination,
                         std::stop_token stop) override;

  // Tools for tests, the demo and the phone simulator.

  // Another account signs in: a new random user record name. The records stay.
  std::string resetAccount();
  // What accountStatus answers from now on, in every process.
  void setAccountStatus(CloudAccountStatus status);
  // Overwrites a stored asset's bytes in place, leaving its digest name and records alone: the
  // asset store no longer matches, which readers must catch.
  void corruptStoredAsset(const std::string& digest, const std::string& bytes);
  // Points a record's asset field at other bytes, stored as a valid asset, without touching its
  // other fields (such as a digest the record states itself). Counts as a change of the record.
  CloudRecord replaceRecordAsset(const std::string& zoneName, const std::string& recordName,
                                 const std::string& fieldName, const std::filesystem::path& file);
  // The user deletes a zone: it and all its records and subscriptions are gone; nothing of it
  // stays in the change feed. Deleting a zone that does not exist does nothing.
  void deleteZone(const std::string& zoneName);


 private:
  class Operation;
  struct StagedAsset;

  StagedAsset stageAsset(const std::filesystem::path& source, std::stop_token stop);
  void removeUnreferencedAssets(const std::set<std::string>& candidates);

  std::filesystem::path databaseFile_;
  std::filesystem::path assetFolder_;
  std::mutex mutex_;
  std::unique_ptr<SqliteConnection> connection_;
};

}  // namespace sonvella::cloud
