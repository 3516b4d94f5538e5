// sonvella-make-library: builds a recording library from a preset; usage in library_builder.h.
#include <chrono>
#include <deque>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <string>

#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json_writer.h"
#include "foundation/timestamp.h"
#include "tests/library-builder/library_builder.h"

using namespace sonvella;
using namespace sonvella::testing;

namespace {

// Builds a recording library from command-line options and prints a JSON summary of it. main picks
// one preset function, which fills RecordingSpec values, passes each to LibraryBuilder::add and
// keeps the returned id with the spec and a note. describe later derives the manifest again from
// that id and spec, so the spec kept must be the one that was added, and the fixtures it points to
// must still be alive. Exceptions from a preset reach main, which prints them and returns 1.
struct Made {
  std::string id;
  RecordingSpec spec;
  std::string note;
};

// The counts come from the manifest recomputed for the spec and not from the files on disk, so a
// recording with an absent segment still reports its full segmentCount and a deleted one still
// appears.
nlohmann::json describe(const std::vector<Made>& made, const std::filesystem::path& root) {
  nlohmann::json recordings = nlohmann::json::array();
  for (const auto& m : made) {
    auto manifest = LibraryBuilder::manifestFor(m.spec, m.id);
    nlohmann::json item = {{"id", m.id},
                           {"recordedAt", m.spec.recordedAt},
                           {"segmentCount", manifest.segments.size()},
                           {"durationSeconds", manifest.durationSeconds}};
    if (!m.note.empty()) item["note"] = m.note;
    recordings.push_back(item);
  }
  return {{"root", root.string()}, {"recordings", recordings}};
}

std::vector<Made> demo(LibraryBuilder& builder) {
  std::vector<Made> made;
  auto add = [&](RecordingSpec spec, std::string note) {
    std::string id = builder.add(spec);
    made.push_back({id, spec, note});
    return id;
  };
  const FixtureAudio* a = &shortFixture(0);
  const FixtureAudio* b = &shortFixture(1);
  const FixtureAudio* c = &shortFixture(2);

  RecordingSpec meeting;
  meeting.recordedAt = "2026-03-01T01:00:00.000Z";
  meeting.segments = {a, b, c};
  meeting.customTitle = "产品发布讨论";
  add(meeting, "complete, titled");

  RecordingSpec midnight;
  // The recording crosses midnight only if b and a together last more than ten seconds.
  midnight.recordedAt = "2026-03-01T15:59:50.000Z";  // 23:59:50 in Shanghai
  midnight.segments = {b, a};
  add(midnight, "runs across midnight in Asia/Shanghai");

  RecordingSpec missing;
  missing.recordedAt = "2026-03-02T02:00:00.000Z";
  missing.segments = {a, b, c};
  // Indices start at 0, so this withholds the middle clip, b, while the manifest still lists three
  // segments.
  missing.missing = {1};
  add(missing, "segment 1 has not arrived yet");

  RecordingSpec travel;
  travel.recordedAt = "2026-03-02T14:00:00.000Z";
  travel.segments = {c, a};
  // Spans are placed by media time, so the second one must begin exactly where clip c ends. The
  // media clock runs on without a gap while the wall clock jumps from 14:00 UTC to 00:30 UTC the
  // next day, which is the pause.
  double first = c->durationSeconds;
  travel.spans = std::vector<SpanSpec>{
      {0, first, "2026-03-02T14:00:00.000Z", "Asia/Shanghai"},
      {first, first + a->durationSeconds, "2026-03-03T00:30:00.000Z", "Europe/London"}};
  add(travel, "moves from Asia/Shanghai to Europe/London after a pause");

  RecordingSpec unmapped;
  unmapped.recordedAt = "2026-02-28T03:00:00.000Z";
  unmapped.segments = {c};
  // Leaving spans unset would not be enough: the default is one span over the whole audio.
  unmapped.noSpans = true;
  unmapped.interrupted = true;
  add(unmapped, "interrupted, no capture spans: listed under every day");

  RecordingSpec gone;
  gone.recordedAt = "2026-02-27T03:00:00.000Z";
  gone.segments = {a};
  std::string goneID = builder.add(gone);
  builder.remove(goneID);
  // Added by hand after the removal, so the summary still names the id and a caller can check that
  // the library does not list it.
  made.push_back({goneID, gone, "deleted: never listed"});
  return made;
}

std::vector<Made> list(LibraryBuilder& builder, int count, int segments) {
  std::vector<Made> made;
  Instant start = *parseTimestamp("2026-03-01T00:00:00.000Z");
  for (int i = 0; i < count; ++i) {
    RecordingSpec spec;
    // i = 0 starts at midnight UTC on 1 March, i = 1 at 23:00 on 28 February. Twelve segments of
    // 300 s fill 3600 s, so with the default each recording ends as the next newer one starts; a
    // larger segment count makes them overlap.
    spec.recordedAt = formatTimestamp(start - std::chrono::hours(i));
    spec.segments.assign(static_cast<size_t>(segments), &longFixture());
    spec.linkAudio = true;
    made.push_back({builder.add(spec), spec, ""});
  }
  return made;
}

// Many small recordings of one short clip each, an hour apart: the shape of a long-used account
// without its gigabytes.
std::vector<Made> year(LibraryBuilder& builder, int count) {
  std::vector<Made> made;
  Instant start = *parseTimestamp("2026-03-01T00:00:00.000Z");
  for (int i = 0; i < count; ++i) {
    RecordingSpec spec;
    spec.recordedAt = formatTimestamp(start - std::chrono::hours(i));
    // shortFixture cycles through the spoken clips, so i may exceed their number.
    spec.segments = {&shortFixture(static_cast<size_t>(i))};
    spec.linkAudio = true;
    made.push_back({builder.add(spec), spec, ""});
  }
  return made;
}

// With `distinct`, every segment file is a copy of the five-minute clip with bytes of its own
// appended, so no two share a digest (as a real day's files never do) and nothing one file's
// transcript answers for another.
std::vector<Made> longRecording(LibraryBuilder& builder, int segments, bool distinct,
                                const std::filesystem::path& scratch) {
  // Specs hold plain pointers to fixtures. A deque keeps its elements in place during push_back,
  // where a vector could move them, and static storage keeps them alive after the return, when
  // describe still reads the spec.
  static std::deque<FixtureAudio> copies;
  RecordingSpec spec;
  spec.recordedAt = "2026-03-01T00:00:00.000Z";
  if (!distinct) {
    spec.segments.assign(static_cast<size_t>(segments), &longFixture());
  } else {
    std::filesystem::create_directories(scratch);
    const std::string clip = files::readFile(longFixture().file);
    for (int i = 0; i < segments; ++i) {
      // Clip 0 gets one zero byte, clip 1 two, and so on. The extra one keeps even the first file
      // different from the fixture itself.
      std::string bytes = clip + std::string(static_cast<size_t>(i) + 1, '\0');
      auto file = scratch / ("clip-" + std::to_string(i) + ".m4a");
      files::writeFileAtomically(file, bytes, 0600);
      // Digest and size describe the padded bytes, which is what the file holds; the duration is
      // the original clip's, since no audio was added.
      copies.push_back({file, sha256Hex(bytes), static_cast<std::int64_t>(bytes.size()), longFixture().durationSeconds});
      spec.segments.push_back(&copies.back());
    }
  }
  auto made = std::vector<Made>{{builder.add(spec), spec, std::to_string(segments) + " five-minute segment files"}};
  // The files must exist until add has returned. From here on the paths in copies point nowhere,
  // and just the digest, size and duration remain usable.
  if (distinct) std::filesystem::remove_all(scratch);
  return made;
}

int usage() {
  std::fputs(
      "usage: sonvella-make-library --preset demo|list|year|long --output DIR [--count N] [--segments M]\n"
      "       [--distinct true] (long: every segment file with a digest of its own)\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  // Options are read as name and value pairs, and a repeated name keeps its last value. The loop
  // skips an unpaired last argument, so the check below rejects an even argc: the program name
  // plus two pairs gives 5.
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  if (argc % 2 == 0 || !options.count("--preset") || !options.count("--output")) return usage();
  try {
    LibraryBuilder builder(options["--output"]);
    std::string preset = options["--preset"];
    std::vector<Made> made;
    if (preset == "demo") {
      made = demo(builder);
    } else if (preset == "list") {
      int count = options.count("--count") ? std::stoi(options["--count"]) : 100;
      int segments = options.count("--segments") ? std::stoi(options["--segments"]) : 12;
      made = list(builder, count, segments);
    } else if (preset == "year") {
      // By default 3650 recordings an hour apart, reaching back about 152 days.
      made = year(builder, options.count("--count") ? std::stoi(options["--count"]) : 3650);
    } else if (preset == "long") {
      int segments = options.count("--segments") ? std::stoi(options["--segments"]) : 120;
      bool distinct = options.count("--distinct") && options["--distinct"] == "true";
      // The suffix is joined to the option's text, so an output of out puts the temporary clips in
      // out.clips, beside the library.
      made = longRecording(builder, segments, distinct, options["--output"] + ".clips");
    } else {
      return usage();
    }
    std::cout << writeJson(describe(made, builder.root()), kAgentJson) << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sonvella-make-library: %s\n", error.what());
    return 1;
  }
}
