/*
 * Stores cloud zones, records, subscriptions and account details in one SQLite file, with asset
 * contents as separate files named by their SHA-256 digest in a folder beside it. Saves and
 * deletions of records take a number from a single counter in the meta table; that number serves
 * as the record's change tag and as the position in a sync token. A save copies asset files to
 * staging names first, then takes the object's lock and a write transaction, moves the copies into
 * place and commits. Assets that lost their references are removed afterwards, in a second
 * transaction under the same lock.
 */
#include "platform/cloud/local_cloud_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>

#include "foundation/cancellation.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/uuid.h"
#include "platform/cloud/local_cloud_record_fields.h"
#include "platform/cloud/sqlite_statements.h"

namespace sonvella::cloud {

namespace fs = std::filesystem;

namespace {

// "SVCD" in the database header marks a file as ours.
constexpr int kApplicationID = 0x53564344;
// Kept in the header's user_version. The constructor accepts this exact number, so a change to
// kSchema that older files lack needs a new one.
constexpr int kSchemaVersion = 1;
// Both the default page size and the ceiling for a caller's own limit.
constexpr int kPageLimit = 200;
// A page stops early once its records hold this much, so 200 records near the 1 MB limit are
// not all in memory at once.
constexpr size_t kPageBytes = 16u << 20;
// Asset copies check the stop token once per chunk, so this also bounds the work done after a stop
// request.
constexpr size_t kCopyChunk = 1 << 20;
constexpr char kStagingPrefix[] = ".staging-";

// meta.value has no declared type, so lastChange stays an integer beside text values. A record
// keeps one row and one change number however often it is saved, and records_by_change lets a zone
// be read in change order. asset_refs holds one row per asset field; its digest index answers
// whether an asset is still in use.
constexpr const char* kSchema = R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value NOT NULL) WITHOUT ROWID;
CREATE TABLE zones(name TEXT PRIMARY KEY) WITHOUT ROWID;
CREATE TABLE subscriptions(id TEXT PRIMARY KEY, zone TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE records(
  zone TEXT NOT NULL,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  change INTEGER NOT NULL,
  deleted INTEGER NOT NULL,
  fields BLOB NOT NULL,
  PRIMARY KEY(zone, name));
CREATE UNIQUE INDEX records_by_change ON records(zone, change);
CREATE TABLE assets(digest TEXT PRIMARY KEY, size INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE asset_refs(
  zone TEXT NOT NULL,
  name TEXT NOT NULL,
  field TEXT NOT NULL,
  digest TEXT NOT NULL,
  PRIMARY KEY(zone, name, field)) WITHOUT ROWID;
CREATE INDEX asset_refs_by_digest ON asset_refs(digest);
)sql";

// These words are what the meta table stores. If one is renamed, databases holding the old word
// read back as couldNotDetermine.
const char* statusText(CloudAccountStatus status) {
  switch (status) {
    case CloudAccountStatus::available: return "available";
    case CloudAccountStatus::noAccount: return "noAccount";
    case CloudAccountStatus::restricted: return "restricted";
    case CloudAccountStatus::couldNotDetermine: return "couldNotDetermine";
    case CloudAccountStatus::temporarilyUnavailable: return "temporarilyUnavailable";
  }
  return "couldNotDetermine";
}

// couldNotDetermine is left out of the list because unmatched text ends there anyway.
CloudAccountStatus statusFromText(const std::string& text) {
  for (auto status : {CloudAccountStatus::available, CloudAccountStatus::noAccount, CloudAccountStatus::restricted,
                      CloudAccountStatus::temporarilyUnavailable})
    if (text == statusText(status)) return status;
  return CloudAccountStatus::couldNotDetermine;
}

std::string newUserRecordName() { return "_" + hexEncode(reinterpret_cast<const unsigned char*>(secureRandomBytes(16).data()), 16); }

// Accepts lower-case hex only. The text becomes a file name in the asset folder, so this check
// also keeps slashes and dots out of that path.
bool isDigest(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Callers run this before taking the lock, so a bad name costs no database work.
void requireName(const std::string& name, const char* what) {
  if (!isValidRecordName(name)) throw std::invalid_argument(std::string("invalid ") + what + " name");
}

// Raised when a meta row written at creation is absent.
[[noreturn]] void damaged() { throw CloudError(CloudErrorKind::invalidResponse, "a stored record is damaged"); }

std::string changeTag(std::int64_t change) { return std::to_string(change); }

// Accepts a whole non-negative decimal number. Eighteen digits stay below the 64-bit limit of
// about 9.2e18, so the value cannot overflow. "12" gives 12, while "", "12x" and "-1" give
// nothing.
std::optional<std::int64_t> parseCount(std::string_view text) {
  std::int64_t value = 0;
  if (text.empty() || text.size() > 18) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::string metaText(SqliteConnection& connection, const char* key) {
  SqliteQuery query(connection, "SELECT value FROM meta WHERE key = ?1");
  query.text(1, key);
  if (!query.step()) damaged();
  return std::string(query.textAt(0));
}

// Binds the value as text, replacing an earlier one under the same key.
void setMeta(SqliteConnection& connection, const char* key, std::string_view value) {
  SqliteQuery(connection, "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)").text(1, key).text(2, value).run();
}

// Must run inside the write transaction that uses the number, so that a rollback takes both back.
// The counter is shared by the whole database: saves in zones A, B and A again get 1, 2 and 3,
// which leaves a gap in A. SQLite applies the update before it returns the row, so one step is
// enough.
std::int64_t nextChange(SqliteConnection& connection) {
  SqliteQuery query(connection, "UPDATE meta SET value = value + 1 WHERE key = 'lastChange' RETURNING value");
  if (!query.step()) damaged();
  return query.integerAt(0);
}

// Call it inside the transaction that does the work; otherwise the zone could be deleted between
// this check and the use of it.
void requireZone(SqliteConnection& connection, const std::string& zoneName) {
  SqliteQuery query(connection, "SELECT 1 FROM zones WHERE name = ?1");
  query.text(1, zoneName);
  if (!query.step()) throw CloudError(CloudErrorKind::zoneNotFound, "zone " + zoneName + " does not exist");
}

// Removes a record's asset references and returns the digests they named.
std::set<std::string> dropAssetRefs(SqliteConnection& connection, const std::string& zoneName,
                                    const std::string& recordName) {
  // The digests must be read before the delete below, and the inner scope ends that read first. A
  // digest used by two fields appears once.
  std::set<std::string> digests;
  {
    SqliteQuery query(connection, "SELECT digest FROM asset_refs WHERE zone = ?1 AND name = ?2");
    query.text(1, zoneName).text(2, recordName);
    while (query.step()) digests.emplace(query.textAt(0));
  }
  SqliteQuery(connection, "DELETE FROM asset_refs WHERE zone = ?1 AND name = ?2").text(1, zoneName).text(2, recordName).run();
  return digests;
}

[[noreturn]] void unknownRecord(const std::string& recordName) {
  throw CloudError(CloudErrorKind::unknownItem, "record " + recordName + " does not exist");
}

// A missing row counts as 0, which is also what SQLite reports for an application_id that was not
// set.
int pragmaInteger(SqliteConnection& connection, const char* sql) {
  SqliteQuery query(connection, sql);
  return query.step() ? static_cast<int>(query.integerAt(0)) : 0;
}

// Staging files older than this are left from a crashed writer; younger ones may be in use.
constexpr auto kStaleStaging = std::chrono::hours(24);

// Uses the error-code forms of the file calls, so a staging file that another process moves or
// removes meanwhile is skipped instead of failing the open.
void removeStaleStaging(const fs::path& folder) {
  auto now = fs::file_time_type::clock::now();
  for (const auto& name : files::listFolderNames(folder)) {
    if (name.rfind(kStagingPrefix, 0) != 0) continue;
    std::error_code error;
    auto written = fs::last_write_time(folder / name, error);
    if (!error && now - written > kStaleStaging) fs::remove(folder / name, error);
  }
}

}  // namespace

// One call's hold on the database: refuses to start once stopped, then holds the object's lock
// and lets the busy handler see the stop token.
class LocalCloudDatabase::Operation {
 public:
  Operation(LocalCloudDatabase& db, const std::stop_token& stop) : lock_(enter(db, stop)), scope_(*db.connection_, stop) {}

 private:
  // Returning the mutex from a helper makes the stop check run before lock_guard locks it. The
  // mutex is not recursive, so a method that holds an Operation must not call another that starts
  // one.
  static std::mutex& enter(LocalCloudDatabase& db, const std::stop_token& stop) {
    throwIfStopped(stop);
    return db.mutex_;
  }

  // Declared before scope_, so the lock is taken first and released last.
  std::lock_guard<std::mutex> lock_;
  SqliteConnection::Scope scope_;
};

// An asset copied into the asset folder but not yet under its final name. An empty temporary path
// means the staging file has been moved or removed and needs no cleanup.
struct LocalCloudDatabase::StagedAsset {
  fs::path temporary;
  std::string digest;
  std::int64_t size = 0;
};

// Works in a fixed order: identify the file, claim it if it is empty, check the version, apply
// connection settings, then clean up after crashed writers. A file "cloud.db" gets the asset
// folder "cloud.db-assets" next to it.
LocalCloudDatabase::LocalCloudDatabase(const fs::path& databaseFile, Opening opening)
    : databaseFile_(files::standardize(databaseFile)),
      assetFolder_(databaseFile_.parent_path() / (databaseFile_.filename().string() + "-assets")) {
  bool create = opening == Opening::createIfMissing;
  if (create) files::createDirectories(databaseFile_.parent_path(), 0700);
  // Absolute, so the name never reads as a "file:" URI (Debian's SQLite accepts those).
  connection_ = std::make_unique<SqliteConnection>(databaseFile_, create, kBusyTimeout);
  SqliteConnection& connection = *connection_;
  // Builds the error without throwing it, so each caller can supply its own reason.
  auto notOurs = [&](const std::string& why) {
    return CloudError(CloudErrorKind::configuration, databaseFile_.string() + " is not a Sonvella cloud database (" + why + ")");
  };
  // Header and table count from one snapshot: another process may be creating the database.
  int applicationID;
  int tables;
  // A CloudError from these first reads is turned into a configuration error that carries the
  // original text.
  try {
    SqliteTransaction transaction(connection, SqliteTransaction::read);
    applicationID = pragmaInteger(connection, "PRAGMA application_id");
    tables = pragmaInteger(connection, "SELECT count(*) FROM sqlite_master");
    transaction.commit();
  } catch (const CloudError& error) {
    throw notOurs(error.what());
  }
  if (applicationID == 0) {
    // New or empty: claim it, unless it already holds someone else's tables.
    if (tables > 0) throw notOurs("it holds other tables");
    // The user's audio: the database, and the journal files SQLite creates with its mode, are private.
    if (::chmod(databaseFile_.c_str(), 0600) != 0) files::throwErrno("cannot protect", databaseFile_, errno);
    // SQLite cannot switch the journal mode inside a transaction, so this comes before the one
    // below.
    connection.enableWal();
    // The header is read again under the write lock because another process may have claimed the
    // file since the first look. If two processes both saw 0, the second waits here, then finds
    // our id and skips the setup.
    SqliteTransaction transaction(connection, SqliteTransaction::write);
    applicationID = pragmaInteger(connection, "PRAGMA application_id");
    if (applicationID == 0) {
      if (pragmaInteger(connection, "SELECT count(*) FROM sqlite_master") > 0) throw notOurs("it holds other tables");
      connection.exec(kSchema);
      // Becomes the first part of each sync token, so a token from another database is refused.
      setMeta(connection, "databaseID", hexEncode(reinterpret_cast<const unsigned char*>(secureRandomBytes(8).data()), 8));
      setMeta(connection, "userRecordName", newUserRecordName());
      setMeta(connection, "accountStatus", statusText(CloudAccountStatus::available));
      // Inserted directly instead of through setMeta so the value starts as an integer. The first
      // change then gets number 1.
      SqliteQuery(connection, "INSERT INTO meta(key, value) VALUES('lastChange', 0)").run();
      connection.exec(("PRAGMA application_id=" + std::to_string(kApplicationID)).c_str());
      connection.exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
      applicationID = kApplicationID;
    }
    transaction.commit();
  }
  // Reached whether this process, another one or an earlier run did the setup.
  if (applicationID != kApplicationID) throw notOurs("another application id");
  int version = pragmaInteger(connection, "PRAGMA user_version");
  // Older and newer versions are both refused; no upgrade is attempted.
  if (version != kSchemaVersion)
    throw CloudError(CloudErrorKind::configuration,
                     databaseFile_.string() + " has cloud database version " + std::to_string(version) +
                         ", this program reads version " + std::to_string(kSchemaVersion));
  // Needed here too, because a file that was already ours skipped the branch above.
  connection.enableWal();
  // The cloud copy is what the phone relies on once a save returns: flush every commit.
  connection.exec("PRAGMA synchronous=FULL");
  // Room for a whole zone's small fields, so repeated change fetches of a long-lived handle stay
  // in memory (measured: half the CPU time of the default 2 MiB over 10,000 records).
  connection.exec("PRAGMA cache_size=-16384");
  files::createDirectories(assetFolder_, 0700);
  removeStaleStaging(assetFolder_);
  // Assets a crashed writer released but did not get to remove.
  std::set<std::string> orphans;
  {
    // The digests are collected first so this read has ended before the removal opens its write
    // transaction.
    SqliteQuery query(connection,
                "SELECT digest FROM assets WHERE NOT EXISTS (SELECT 1 FROM asset_refs WHERE asset_refs.digest = "
                "assets.digest)");
    while (query.step()) orphans.emplace(query.textAt(0));
  }
  // removeUnreferencedAssets expects the lock. It checks the references again, so an asset that
  // another process has taken up since the query is kept.
  std::lock_guard lock(mutex_);
  removeUnreferencedAssets(orphans);
}

LocalCloudDatabase::~LocalCloudDatabase() = default;

CloudAccountStatus LocalCloudDatabase::accountStatus(std::stop_token stop) {
  Operation operation(*this, stop);
  return statusFromText(metaText(*connection_, "accountStatus"));
}

std::string LocalCloudDatabase::currentUserRecordName(std::stop_token stop) {
  Operation operation(*this, stop);
  return metaText(*connection_, "userRecordName");
}

// Saving a zone that exists changes nothing and uses no change number.
void LocalCloudDatabase::saveZone(const std::string& zoneName, std::stop_token stop) {
  requireName(zoneName, "zone");
  Operation operation(*this, stop);
  SqliteTransaction transaction(*connection_, SqliteTransaction::write);
  SqliteQuery(*connection_, "INSERT OR IGNORE INTO zones(name) VALUES(?1)").text(1, zoneName).run();
  transaction.commit();
}

// The zone must exist. Saving a known subscription id again points it at the new zone.
void LocalCloudDatabase::saveZoneSubscription(const std::string& subscriptionID, const std::string& zoneName,
                                              std::stop_token stop) {
  requireName(subscriptionID, "subscription");
  requireName(zoneName, "zone");
  Operation operation(*this, stop);
  SqliteTransaction transaction(*connection_, SqliteTransaction::write);
  requireZone(*connection_, zoneName);
  SqliteQuery(*connection_, "INSERT OR REPLACE INTO subscriptions(id, zone) VALUES(?1, ?2)")
      .text(1, subscriptionID)
      .text(2, zoneName)
      .run();
  transaction.commit();
}

// A deleted record still has a row, but is reported as unknownItem like one that was never saved.
CloudRecord LocalCloudDatabase::fetchRecord(const std::string& zoneName, const std::string& recordName,
                                            std::stop_token stop) {
  requireName(zoneName, "zone");
  requireName(recordName, "record");
  Operation operation(*this, stop);
  // One snapshot covers the zone check and the record, so a zone deleted in between cannot make
  // the record look merely missing.
  SqliteTransaction transaction(*connection_, SqliteTransaction::read);
  requireZone(*connection_, zoneName);
  SqliteQuery query(*connection_, "SELECT type, change, fields FROM records WHERE zone = ?1 AND name = ?2 AND deleted = 0");
  query.text(1, zoneName).text(2, recordName);
  if (!query.step()) unknownRecord(recordName);
  return CloudRecord{recordName, std::string(query.textAt(0)), changeTag(query.integerAt(1)),
                     decodeRecordFields(query.blobAt(2), {})};
}

// Copies and hashes the source in one pass, so the digest describes the bytes that were stored
// even if the source changes later. On success the caller owns the staging file; on failure or a
// stop it is removed here, since the caller never learns its path.
LocalCloudDatabase::StagedAsset LocalCloudDatabase::stageAsset(const fs::path& source, std::stop_token stop) {
  files::UniqueFd in = files::openFile(source, O_RDONLY);
  // Staged in the asset folder itself, so the later rename stays within one directory.
  StagedAsset staged{assetFolder_ / (kStagingPrefix + makeUUID()), "", 0};
  try {
    files::UniqueFd out = files::openFile(staged.temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    Sha256 digest;
    std::string buffer(kCopyChunk, '\0');
    for (;;) {
      throwIfStopped(stop);
      ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        files::throwErrno("cannot read", source, errno);
      }
      if (n == 0) break;
      staged.size += n;
      // Checked on the running total before the chunk is written, so an oversized or still growing
      // source is given up early.
      if (staged.size > kMaxAssetBytes) throw std::invalid_argument("asset " + source.string() + " is over 50 MB");
      digest.update(buffer.data(), static_cast<size_t>(n));
      files::writeAll(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n)), staged.temporary);
    }
    // Flushed before the rename, so the final name cannot outlive a crash without its contents.
    files::fsyncFd(out.get(), staged.temporary);
    staged.digest = digest.finishHex();
  } catch (...) {
    ::unlink(staged.temporary.c_str());
    throw;
  }
  return staged;
}

// Without a change tag the call creates a record and fails if a live one exists; with a tag it
// replaces that exact version. The given fields replace the old set as a whole. The result carries
// the new tag, and its asset fields name stored digests instead of local files.
CloudRecord LocalCloudDatabase::saveRecord(const std::string& zoneName, const CloudRecord& record,
                                           std::stop_token stop) {
  requireName(zoneName, "zone");
  requireName(record.recordName, "record");
  if (record.recordType.empty() || record.recordType.size() > 255) throw std::invalid_argument("invalid record type");
  // Counts field names plus text and byte values; numbers and asset contents are left out. A field
  // "title" holding "Hello" adds 5 + 5 = 10.
  std::int64_t fieldBytes = 0;
  for (const auto& [key, value] : record.fields) {
    if (!isValidFieldName(key)) throw std::invalid_argument("invalid field name");
    fieldBytes += static_cast<std::int64_t>(key.size());
    if (const auto* text = std::get_if<std::string>(&value)) fieldBytes += static_cast<std::int64_t>(text->size());
    if (const auto* bytes = std::get_if<CloudBytes>(&value)) fieldBytes += static_cast<std::int64_t>(bytes->data.size());
    // An asset field needs a file or a well-formed digest. When both are given the file wins,
    // because staging looks at the file first.
    if (const auto* asset = std::get_if<CloudAsset>(&value); asset && !asset->file && !isDigest(asset->reference))
      throw std::invalid_argument("asset field " + key + " names neither a file nor a stored asset");
  }
  if (fieldBytes > kMaxRecordFieldBytes) throw std::invalid_argument("record " + record.recordName + " is over 1 MB");
  throwIfStopped(stop);

  // Copy the asset files in before taking the database, so other writers never wait on a copy.
  std::map<std::string, StagedAsset> staged;
  // Removes the staging files still left on every way out, including exceptions. It holds a
  // reference, so entries whose path is cleared below are skipped.
  struct RemoveStaged {
    std::map<std::string, StagedAsset>& staged;
    ~RemoveStaged() {
      for (auto& [key, asset] : staged)
        if (!asset.temporary.empty()) ::unlink(asset.temporary.c_str());
    }
  } removeStaged{staged};
  for (const auto& [key, value] : record.fields)
    if (const auto* asset = std::get_if<CloudAsset>(&value); asset && asset->file)
      staged.emplace(key, stageAsset(*asset->file, stop));

  // Starts as a copy of the input without a tag; the loop below rewrites its asset fields to
  // stored references.
  CloudRecord saved{record.recordName, record.recordType, std::nullopt, record.fields};
  std::set<std::string> released;
  Operation operation(*this, stop);
  SqliteConnection& connection = *connection_;
  {
    SqliteTransaction transaction(connection, SqliteTransaction::write);
    requireZone(connection, zoneName);
    {
      SqliteQuery query(connection, "SELECT change, deleted FROM records WHERE zone = ?1 AND name = ?2");
      query.text(1, zoneName).text(2, record.recordName);
      // A deleted row does not count as live, so its name can be used again by a save without a
      // tag.
      bool live = query.step() && query.integerAt(1) == 0;
      if (!record.recordChangeTag) {
        if (live) throw CloudError(CloudErrorKind::conflict, "record " + record.recordName + " already exists");
      } else {
        if (!live) unknownRecord(record.recordName);
        // Example: the caller read tag "7" and someone has since saved change 9, so "7" does not
        // equal "9" and the save is refused.
        if (*record.recordChangeTag != changeTag(query.integerAt(0)))
          throw CloudError(CloudErrorKind::conflict, "record " + record.recordName + " was changed since it was read");
      }
    }

    bool installed = false;
    for (auto& [key, value] : saved.fields) {
      auto* asset = std::get_if<CloudAsset>(&value);
      if (!asset) continue;
      if (auto it = staged.find(key); it != staged.end()) {
        StagedAsset& copy = it->second;
        // Named by content, so equal assets in different fields, records or zones share one file.
        fs::path stored = assetFolder_ / copy.digest;
        struct stat st{};
        bool present = false;
        {
          // A stored copy counts when its row exists and a regular file of the same size is there;
          // lstat does not follow a link. If the file is missing or cut short, the fresh copy
          // takes its place.
          SqliteQuery query(connection, "SELECT size FROM assets WHERE digest = ?1");
          query.text(1, copy.digest);
          present = query.step() && ::lstat(stored.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == copy.size;
        }
        if (present) {
          ::unlink(copy.temporary.c_str());
        } else {
          // Done before the commit: a crash in between leaves an extra file, not a record whose
          // asset is missing.
          if (::rename(copy.temporary.c_str(), stored.c_str()) != 0) files::throwErrno("cannot store asset", stored, errno);
          installed = true;
        }
        // Tells removeStaged that this file is dealt with. If the rename threw, the path is still
        // set and the guard removes the copy.
        copy.temporary.clear();
        // Replaces instead of plainly inserting, because the row may exist while its file had to
        // be restored.
        SqliteQuery(connection, "INSERT OR REPLACE INTO assets(digest, size) VALUES(?1, ?2)")
            .text(1, copy.digest)
            .integer(2, copy.size)
            .run();
        *asset = CloudAsset{std::nullopt, copy.digest, copy.size};
      } else {
        // The size comes from the database, not from the caller. The write lock keeps the asset
        // from being removed before its reference is added below.
        SqliteQuery query(connection, "SELECT size FROM assets WHERE digest = ?1");
        query.text(1, asset->reference);
        if (!query.step()) throw CloudError(CloudErrorKind::unknownItem, "asset " + asset->reference + " is not stored");
        *asset = CloudAsset{std::nullopt, asset->reference, query.integerAt(0)};
      }
    }
    // Makes the renames durable before a committed record can depend on them.
    if (installed) files::syncPath(assetFolder_);

    // Old references go first and the new ones are added afresh. If the record held assets A and B
    // and now holds B and C, released starts as A and B, and the loop takes B out, leaving A as a
    // candidate for removal.
    released = dropAssetRefs(connection, zoneName, record.recordName);
    for (const auto& [key, value] : saved.fields) {
      if (const auto* asset = std::get_if<CloudAsset>(&value)) {
        SqliteQuery(connection, "INSERT INTO asset_refs(zone, name, field, digest) VALUES(?1, ?2, ?3, ?4)")
            .text(1, zoneName)
            .text(2, record.recordName)
            .text(3, key)
            .text(4, asset->reference)
            .run();
        released.erase(asset->reference);
      }
    }

    // Taken after the checks have passed; a failure from here to the commit rolls the counter back
    // too.
    std::int64_t change = nextChange(connection);
    std::string blob = encodeRecordFields(saved.fields);
    // The update branch also revives a deleted entry, by setting deleted back to 0.
    SqliteQuery(connection,
          "INSERT INTO records(zone, name, type, change, deleted, fields) VALUES(?1, ?2, ?3, ?4, 0, ?5) "
          "ON CONFLICT(zone, name) DO UPDATE SET type = excluded.type, change = excluded.change, deleted = 0, "
          "fields = excluded.fields")
        .text(1, zoneName)
        .text(2, record.recordName)
        .text(3, record.recordType)
        .integer(4, change)
        .blob(5, blob)
        .run();
    transaction.commit();
    saved.recordChangeTag = changeTag(change);
  }
  // The save is already committed, and database or file errors in this cleanup do not turn it into
  // a failure.
  removeUnreferencedAssets(released);
  return saved;
}

// Takes no change tag, so it deletes whichever version is current. Deleting the same record twice
// gives unknownItem the second time.
void LocalCloudDatabase::deleteRecord(const std::string& zoneName, const std::string& recordName,
                                      std::stop_token stop) {
  requireName(zoneName, "zone");
  requireName(recordName, "record");
  std::set<std::string> released;
  Operation operation(*this, stop);
  SqliteConnection& connection = *connection_;
  {
    SqliteTransaction transaction(connection, SqliteTransaction::write);
    requireZone(connection, zoneName);
    {
      SqliteQuery query(connection, "SELECT 1 FROM records WHERE zone = ?1 AND name = ?2 AND deleted = 0");
      query.text(1, zoneName).text(2, recordName);
      if (!query.step()) unknownRecord(recordName);
    }
    released = dropAssetRefs(connection, zoneName, recordName);
    // The entry stays, emptied, so change fetches from older tokens report the deletion.
    std::int64_t change = nextChange(connection);
    // The new change number moves the entry behind tokens already handed out, so their next fetch
    // includes it.
    SqliteQuery(connection, "UPDATE records SET deleted = 1, fields = x'', change = ?3 WHERE zone = ?1 AND name = ?2")
        .text(1, zoneName)
        .text(2, recordName)
        .integer(3, change)
        .run();
    transaction.commit();
  }
  removeUnreferencedAssets(released);
}

// Runs after the change that dropped the references has committed, in a transaction of its own:
// under the write lock no other writer can take up a digest between the check and the removal.
// Called with mutex_ held. A failure here only leaves an unused file behind.
void LocalCloudDatabase::removeUnreferencedAssets(const std::set<std::string>& candidates) {
  // Spares the common save without dropped assets a second write transaction.
  if (candidates.empty()) return;
  SqliteConnection& connection = *connection_;
  try {
    SqliteTransaction transaction(connection, SqliteTransaction::write);
    for (const auto& digest : candidates) {
      {
        SqliteQuery query(connection, "SELECT 1 FROM asset_refs WHERE digest = ?1 LIMIT 1");
        query.text(1, digest);
        // Another record, or another field, still uses the asset.
        if (query.step()) continue;
      }
      SqliteQuery(connection, "DELETE FROM assets WHERE digest = ?1").text(1, digest).run();
      ::unlink((assetFolder_ / digest).c_str());
    }
    transaction.commit();
  } catch (const std::exception&) {
    // Nothing refers to these assets any more: what is left is unused space, never a lost file.
  }
}

// Returns entries numbered above the token, oldest change first; without a token it starts from 0.
// A record saved three times since then appears once, with its newest state, because it has a
// single row.
CloudZoneChanges LocalCloudDatabase::fetchZoneChanges(const std::string& zoneName,
                                                      const std::optional<std::string>& syncToken,
                                                      const std::vector<std::string>& desiredKeys, int resultsLimit,
                                                      std::stop_token stop) {
  requireName(zoneName, "zone");
  // 0 or less gives 200, 50 stays 50 and 500 becomes 200.
  int limit = resultsLimit <= 0 ? kPageLimit : std::min(resultsLimit, kPageLimit);
  Operation operation(*this, stop);
  SqliteConnection& connection = *connection_;
  // The records and the counter must come from one snapshot. Otherwise the final token could pass
  // a change that was committed between the two reads and not returned.
  SqliteTransaction transaction(connection, SqliteTransaction::read);
  requireZone(connection, zoneName);
  std::string databaseID = metaText(connection, "databaseID");
  std::int64_t from = 0;
  if (syncToken) {
    // "<database id>.<change number>"
    auto dot = syncToken->find('.');
    // Stays empty for a foreign id, a missing dot or a bad number, and all three are reported the
    // same way.
    std::optional<std::int64_t> change;
    if (dot != std::string::npos && syncToken->compare(0, dot, databaseID) == 0 && dot == databaseID.size())
      change = parseCount(std::string_view(*syncToken).substr(dot + 1));
    if (!change) throw CloudError(CloudErrorKind::invalidResponse, "the change token was not issued by this database");
    from = *change;
  }

  CloudZoneChanges changes;
  // Starts at the caller's position, so an empty page does not move the token backwards.
  std::int64_t last = from;
  int count = 0;
  size_t bytes = 0;
  {
    SqliteQuery query(connection,
                "SELECT name, type, change, deleted, fields FROM records WHERE zone = ?1 AND change > ?2 "
                "ORDER BY change LIMIT ?3");
    // The extra row only shows that more follows. With a limit of 2 and changes 3, 5 and 8, the
    // page returns 3 and 5, sets moreComing and ends its token at 5, so the next call begins with
    // 8.
    query.text(1, zoneName).integer(2, from).integer(3, limit + 1);
    while (query.step()) {
      // The size is tested before the row is added, so a page holds at least one record and can
      // pass kPageBytes by its last one. moreComing is set only when a further row was really
      // found.
      if (++count > limit || bytes >= kPageBytes) {
        changes.moreComing = true;
        break;
      }
      bytes += query.blobAt(4).size();
      last = query.integerAt(2);
      if (query.integerAt(3) != 0) {
        changes.deleted.emplace_back(query.textAt(0));
      } else {
        changes.modified.push_back(CloudRecord{std::string(query.textAt(0)), std::string(query.textAt(1)),
                                               changeTag(last), decodeRecordFields(query.blobAt(4), desiredKeys)});
      }
    }
  }
  // Past the last page, the token moves to the newest change this snapshot holds.
  if (!changes.moreComing) {
    // Other zones raise the counter too. If this zone's last change is 5 and the counter stands at
    // 9, the token becomes 9 and the next fetch skips that range.
    SqliteQuery query(connection, "SELECT value FROM meta WHERE key = 'lastChange'");
    if (query.step()) last = std::max(last, query.integerAt(0));
  }
  transaction.commit();
  changes.syncToken = databaseID + "." + std::to_string(last);
  return changes;
}

// Checks the copy against both the recorded size and the digest before it appears at the
// destination, so a failed check leaves an existing file there as it was.
std::string LocalCloudDatabase::fetchAsset(const CloudAsset& asset, const fs::path& destination, std::stop_token stop) {
  if (!isDigest(asset.reference)) throw std::invalid_argument("not a stored asset reference");
  std::int64_t size;
  {
    // The lock covers the lookup only, so a long copy does not hold up other calls. Once the file
    // is open, its contents stay readable even if the asset is removed meanwhile.
    Operation operation(*this, stop);
    SqliteQuery query(*connection_, "SELECT size FROM assets WHERE digest = ?1");
    query.text(1, asset.reference);
    if (!query.step()) throw CloudError(CloudErrorKind::unknownItem, "asset " + asset.reference + " is not stored");
    size = query.integerAt(0);
  }
  fs::path stored = assetFolder_ / asset.reference;
  files::UniqueFd in;
  try {
    in = files::openFile(stored, O_RDONLY | O_NOFOLLOW);
  } catch (const fs::filesystem_error& error) {
    // The asset may have been removed between the lookup and the open; callers see the same error
    // as for a missing row.
    if (error.code() == std::errc::no_such_file_or_directory)
      throw CloudError(CloudErrorKind::unknownItem, "asset " + asset.reference + " is not stored");
    throw;
  }

  // The temporary file sits beside the destination so the rename stays within one folder. A bare
  // file name has an empty parent, which stands for the current folder.
  fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
  fs::path temporary = folder / ("." + destination.filename().string() + ".tmp-" + makeUUID());
  try {
    {
      files::UniqueFd out = files::openFile(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
      Sha256 digest;
      std::string buffer(kCopyChunk, '\0');
      std::int64_t copied = 0;
      for (;;) {
        throwIfStopped(stop);
        // Never more than the recorded size and one byte: a grown file is caught without reading it all.
        auto want = static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), size + 1 - copied));
        // Reached when one byte more than the recorded size was read. For a size of 10 the first
        // request is 11 bytes; a sound file yields 10, then an end of file, while a longer one
        // yields 11 and fails the comparison below.
        if (want == 0) break;
        ssize_t n = ::read(in.get(), buffer.data(), want);
        if (n < 0) {
          if (errno == EINTR) continue;
          files::throwErrno("cannot read", stored, errno);
        }
        if (n == 0) break;
        copied += n;
        digest.update(buffer.data(), static_cast<size_t>(n));
        files::writeAll(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n)), temporary);
      }
      if (copied != size || digest.finishHex() != asset.reference)
        throw CloudError(CloudErrorKind::invalidResponse,
                         "the stored asset " + asset.reference + " no longer matches its digest");
      // Flushed and closed before the rename, so the destination name does not appear ahead of its
      // contents.
      files::fsyncFd(out.get(), temporary);
    }
    if (::rename(temporary.c_str(), destination.c_str()) != 0) files::throwErrno("cannot rename", destination, errno);
    files::syncPath(folder);
  } catch (...) {
    ::unlink(temporary.c_str());
    // If the folder sync failed after the rename, the temporary name is already gone and the
    // finished destination file stays.
    throw;
  }
  return asset.reference;  // what was written was checked against it
}

// Changes the user record name alone; zones, records and the account status stay as they are.
std::string LocalCloudDatabase::resetAccount() {
  std::string name = newUserRecordName();
  std::lock_guard lock(mutex_);
  SqliteTransaction transaction(*connection_, SqliteTransaction::write);
  setMeta(*connection_, "userRecordName", name);
  transaction.commit();
  return name;
}

// Only accountStatus reads this value back; the zone, record and asset calls here do not consult
// it.
void LocalCloudDatabase::setAccountStatus(CloudAccountStatus status) {
  std::lock_guard lock(mutex_);
  SqliteTransaction transaction(*connection_, SqliteTransaction::write);
  setMeta(*connection_, "accountStatus", statusText(status));
  transaction.commit();
}

// Overwrites the file in place and leaves its assets row alone, so a later fetchAsset fails its
// size or digest check unless the bytes are the same. Without O_CREAT the file must already exist.
void LocalCloudDatabase::corruptStoredAsset(const std::string& digest, const std::string& bytes) {
  if (!isDigest(digest)) throw std::invalid_argument("not a stored asset reference");
  fs::path stored = assetFolder_ / digest;
  files::UniqueFd fd = files::openFile(stored, O_WRONLY | O_TRUNC | O_NOFOLLOW);
  files::writeAll(fd.get(), bytes, stored);
  files::fsyncFd(fd.get(), stored);
}

// The lock is free between the two calls, but the record keeps the tag it was read with, so a
// change made in between ends in a conflict instead of being overwritten.
CloudRecord LocalCloudDatabase::replaceRecordAsset(const std::string& zoneName, const std::string& recordName,
                                                   const std::string& fieldName, const fs::path& file) {
  CloudRecord record = fetchRecord(zoneName, recordName, {});
  record.fields[fieldName] = CloudAsset{file, "", std::nullopt};
  return saveRecord(zoneName, record, {});
}

// Removes the rows outright, without deletion entries: a later change fetch gets zoneNotFound. A
// zone that does not exist is not an error.
void LocalCloudDatabase::deleteZone(const std::string& zoneName) {
  requireName(zoneName, "zone");
  std::set<std::string> released;
  Operation operation(*this, {});
  SqliteConnection& connection = *connection_;
  {
    SqliteTransaction transaction(connection, SqliteTransaction::write);
    {
      // Read before the loop below deletes the references; afterwards the digests could no longer
      // be found.
      SqliteQuery query(connection, "SELECT DISTINCT digest FROM asset_refs WHERE zone = ?1");
      query.text(1, zoneName);
      while (query.step()) released.emplace(query.textAt(0));
    }
    // Table names cannot be bound as parameters, so they come from this fixed list.
    for (const char* table : {"asset_refs", "records", "subscriptions"})
      SqliteQuery(connection, (std::string("DELETE FROM ") + table + " WHERE zone = ?1").c_str()).text(1, zoneName).run();
    SqliteQuery(connection, "DELETE FROM zones WHERE name = ?1").text(1, zoneName).run();
    // The deletion uses up a change number, though no row carries it.
    nextChange(connection);
    transaction.commit();
  }
  removeUnreferencedAssets(released);
}

}  // namespace sonvella::cloud
