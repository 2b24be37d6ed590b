/*
 * Replaces the running manager with the installed binary by an exec in place and hands it the
 * state to go on with. handleReload() checks that a swap is allowed, claims the SwapGate and
 * starts swap() as a task. That pauses the server, waits for changing requests, holds the
 * supervisor and then the log still, writes the Handover to a descriptor and execs. The next image
 * reads it in takeOver(), which execs the former image again if the state does not suit it.
 * reloadManager() is the command-line client that asks for all this over HTTP and polls for the
 * outcome.
 */
#include "app/manager_swap.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>

#include "api/json.h"
#include "api/reply.h"
#include "manager/gui.h"
#include "manager/log_file.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/image_swap.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/socket.h"

namespace garrowin {
namespace {

using nlohmann::json;
// Compared before the version is looked at, so some other JSON text is reported as another format
// and not as a wrong version.
constexpr const char* kFormat = "garrowin-handover";

// The log file's last lines are on disk before the exec, unless the disk
// holds them up for longer than this.
constexpr std::chrono::seconds kLogFlush{3};
// How long the installed binary may take to answer a question.
constexpr std::chrono::seconds kAskLimit{5};
// How long the swap waits for the requests in progress to finish; what
// is still under way then is cut by the exec.
constexpr std::chrono::seconds kDrainLimit{2};

// Test seams, read once, at the first use (before any thread in main()):
// a FIFO the swap reads to its end right before the exec, so that a test
// can act "during" the swap; and the version of an image that refuses the
// state it is handed, so that the way back is tested with a real binary.
struct TestSeams {
  std::string holdFifo;
  std::string rejectVersion;
};
// A function-local static is filled at the first call. takeOver() and the ManagerSwap constructor
// call this and drop the result just to have the environment read early.
const TestSeams& seams() {
  static const TestSeams s = [] {
    TestSeams t;
    if (const char* v = std::getenv("GARROWIN_TEST_SWAP_HOLD")) t.holdFifo = v;
    if (const char* v = std::getenv("GARROWIN_TEST_REJECT_TAKE_OVER")) t.rejectVersion = v;
    return t;
  }();
  return s;
}

// Log lines and pipe tails may hold any bytes; JSON text holds UTF-8 only.
std::string hex(std::string_view bytes) {
  // Two lowercase digits a byte, high half first: a line feed (10) becomes `0a`. The loop variable
  // is unsigned because a negative char would give a negative index.
  static const char* const digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
// The reverse of hex(): `0a` gives 0 * 16 + 10. An odd length or a character outside 0-9 and a-f
// throws, so a call belongs inside a try block, as in readHandover(), which turns the exception
// into a failure. An empty text gives an empty string.
std::string unhex(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::out_of_range("hex digit");
  };
  if (text.size() % 2) throw std::out_of_range("hex length");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2)
    out += static_cast<char>(value(text[i]) * 16 + value(text[i + 1]));
  return out;
}

// The keys have to match those in outcomeFrom(): at() throws on a missing one, and the next image
// would then refuse the whole state.
json outcomeJson(const ReloadOutcome& o) {
  return {{"result", o.result}, {"reason", o.reason}, {"from", o.from}, {"to", o.to}, {"time", o.time}};
}
ReloadOutcome outcomeFrom(const json& j) {
  return {j.at("result").get<std::string>(), j.at("reason").get<std::string>(), j.at("from").get<std::string>(),
          j.at("to").get<std::string>(), j.at("time").get<std::string>()};
}

// "2026-12-17T21:04:05.123+01:00", as the log file stamps its lines.
std::string stampNow() {
  const std::int64_t now = platform::nowMilliseconds();
  // The stamp is made for whole seconds and the rest is added by hand: 1500042 ms splits into
  // second 1500 and 42 ms, written with its leading zero as `.042`.
  const std::int64_t second = now / 1000;
  std::string stamp = platform::localRfc3339(second);
  const int millis = static_cast<int>(now - second * 1000);
  char ms[5] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                static_cast<char>('0' + millis % 10), 0};
  // 19 is the length of `2026-12-17T21:04:05`, so the fraction lands between the seconds and the
  // zone offset. A shorter stamp is left as it is.
  if (stamp.size() >= 19) stamp.insert(19, ms);
  return stamp;
}

// A child that ran and failed is still a result, with `success` false; runOnce() itself fails when
// the child could not be started.
struct Ran {
  bool success = false;
  std::string exit;    // "exit status 1"
  std::string output;  // its standard output, the first 64 KiB
};

// Runs `path` with `args` once, through the spawner like every child, and
// takes what it prints until it ends or `limit` passes (then it is killed).
Result<Ran> runOnce(const std::string& path, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit) {
  platform::SpawnResult spawned = platform::spawnProcess(path, args);
  if (!spawned.ok()) return spawned.status();
  const std::shared_ptr<platform::Process> child = spawned.value();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Ran ran;
  char buffer[4096];
  for (;;) {
    // The time left is worked out anew in each round, so a child that prints a little at a time
    // cannot stretch the limit. The kill comes before the reap() below, which would otherwise wait
    // for a child that is still running.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      child->killGroup();
      break;
    }
    const platform::IoResult r = child->standardOutput().read(buffer, sizeof buffer, static_cast<int>(left.count()));
    if (r.outcome == platform::IoOutcome::Data) {
      if (ran.output.size() < 65536) ran.output.append(buffer, r.bytes);
      continue;
    }
    // After a timed-out read the loop goes back to the time check at its top. Other outcomes, such
    // as the end of the pipe, leave it.
    if (r.outcome != platform::IoOutcome::TimedOut) break;
  }
  const platform::ExitStatus exit = child->reap();
  child->killGroup();  // whatever it left behind
  ran.success = exit.success;
  ran.exit = exit.description;
  return ran;
}

// Without a line feed the whole text is taken, since substr() reads npos as `to the end`. Trailing
// carriage returns and blanks go too, so `yes\r\n` compares equal to `yes`.
std::string firstLine(std::string_view text) {
  const std::size_t end = text.find('\n');
  std::string line(text.substr(0, end));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

// Wraps the state in an envelope of format, version and state. readHandover() finds the parts by
// the same keys, or by position in the arrays, so a change here needs its counterpart there, and a
// new kHandoverVersion when an older reader would get the text wrong.
std::string writeHandover(const Handover& h) {
  json lines = json::array();
  for (const std::string& line : h.logLines) lines.push_back(hex(line));
  // Stays null without a child. The pipes are written as plain descriptor numbers: an exec keeps
  // open descriptors under their numbers, so they mean the same pipes in the next image.
  json child = nullptr;
  if (const auto& c = h.supervision.child) {
    child = {{"pid", c->pid},         {"out", c->outFd},           {"err", c->errFd},
             {"out_tail", hex(c->outTail)}, {"err_tail", hex(c->errTail)}};
  }
  json samples = json::array();
  // A sample is a bare array whose order is part of the format; the reader takes the five values
  // by index 0 to 4.
  for (const ResourceSample& r : h.supervision.resources.samples)
    samples.push_back({r.at, r.cpuSeconds, r.cpuPercent, r.memoryBytes, r.processes});
  const ConfigHistory::Carried& c = h.configHistory;
  // `failure` and `running` start as null so that both keys exist when nothing is filled in below;
  // the reader's at() would throw on an absent key.
  json history = {{"known", c.known},
                  {"known_missing", c.knownMissing},
                  {"known_tag", c.knownTag},
                  {"known_version", c.knownVersion ? json(*c.knownVersion) : json(nullptr)},
                  {"failure", nullptr},
                  {"running", nullptr}};
  if (c.failure)
    history["failure"] = {{"id", c.failure->id}, {"last_good", c.failure->lastGood}, {"at", c.failure->at}};
  history["write_failures"] = c.writeFailures;
  if (c.running)
    history["running"] = {{"number", c.running->number},
                          {"version", c.running->version ? json(*c.running->version) : json(nullptr)},
                          {"missing", c.running->missing},
                          {"etag", c.running->etag},
                          {"at", c.running->at}};
  const json state = {{"from", h.fromVersion},
                      {"to", h.toVersion},
                      {"installed_path", h.installedPath},
                      {"image", h.image},
                      {"listener", h.listener},
                      {"supervision", writeImage(h.supervision.image)},
                      {"child", child},
                      {"resources",
                       {{"launch", h.supervision.resources.launch},
                        {"sampling", h.supervision.resources.sampling},
                        {"samples", samples}}},
                      {"config_history", history},
                      {"event_commands",
                       {h.eventCommands.ok, h.eventCommands.failed, h.eventCommands.timedOut, h.eventCommands.dropped}},
                      {"log_file_dropped", h.logFileDropped},
                      {"log_version", h.logVersion},
                      {"log", lines},
                      {"reloads", {{"switched", h.counts.switched}, {"kept", h.counts.kept}, {"refused", h.counts.refused}}},
                      {"last_reload", h.lastReload ? outcomeJson(*h.lastReload) : json(nullptr)}};
  return json{{"format", kFormat}, {"version", kHandoverVersion}, {"state", state}}.dump();
}

// Checks from the outside in: JSON at all, then the format, then the version, and the members
// last, so the message names the first thing that does not fit. On a failure the half-filled
// Handover is dropped and the caller gets none of it.
Result<Handover> readHandover(std::string_view text) {
  auto invalid = [](const std::string& why) { return Status::failed("the state cannot be taken over: " + why); };
  const json whole = json::parse(text, nullptr, false);
  if (whole.is_discarded() || !whole.is_object()) return invalid("not a JSON object");
  if (whole.value("format", std::string()) != kFormat) return invalid("another format");
  const auto version = whole.find("version");
  // The version has to be equal, not just older or newer: a text of version 3 read where
  // kHandoverVersion is 4 fails with `version 3, not 4`.
  if (version == whole.end() || *version != kHandoverVersion)
    return invalid("version " + (version == whole.end() ? std::string("none") : version->dump()) + ", not " +
                   std::to_string(kHandoverVersion));
  // at() and get() throw on a missing key or a wrong type, and unhex() on bad digits, so one catch
  // serves the members read below without a test at each.
  try {
    const json& s = whole.at("state");
    Handover h;
    h.fromVersion = s.at("from").get<std::string>();
    h.toVersion = s.at("to").get<std::string>();
    h.installedPath = s.at("installed_path").get<std::string>();
    h.image = s.at("image").get<int>();
    h.listener = s.at("listener").get<int>();
    Result<SupervisionImage> image = readImage(s.at("supervision").get<std::string>());
    if (!image.ok()) return invalid(image.status().message());
    h.supervision.image = std::move(image.value());
    if (const json& c = s.at("child"); !c.is_null()) {
      h.supervision.child = platform::ChildHandover{c.at("pid").get<int>(), c.at("out").get<int>(),
                                                    c.at("err").get<int>(), unhex(c.at("out_tail").get<std::string>()),
                                                    unhex(c.at("err_tail").get<std::string>())};
    }
    const json& resources = s.at("resources");
    h.supervision.resources.launch = resources.at("launch").get<std::uint64_t>();
    h.supervision.resources.sampling = resources.at("sampling").get<bool>();
    for (const json& r : resources.at("samples"))
      h.supervision.resources.samples.push_back({r.at(0).get<std::int64_t>(), r.at(1).get<double>(),
                                                 r.at(2).get<double>(), r.at(3).get<std::uint64_t>(),
                                                 r.at(4).get<int>()});
    const json& history = s.at("config_history");
    // Null means no version; a number is kept as a value, 0 included.
    auto id = [](const json& j) { return j.is_null() ? std::optional<std::uint64_t>() : j.get<std::uint64_t>(); };
    ConfigHistory::Carried& c = h.configHistory;
    c.known = history.at("known").get<bool>();
    c.knownMissing = history.at("known_missing").get<bool>();
    c.knownTag = history.at("known_tag").get<std::string>();
    c.knownVersion = id(history.at("known_version"));
    c.writeFailures = history.at("write_failures").get<std::uint64_t>();
    const json& commands = s.at("event_commands");
    h.eventCommands = {commands.at(0).get<std::uint64_t>(), commands.at(1).get<std::uint64_t>(),
                       commands.at(2).get<std::uint64_t>(), commands.at(3).get<std::uint64_t>()};
    h.logFileDropped = s.at("log_file_dropped").get<std::uint64_t>();
    if (const json& f = history.at("failure"); !f.is_null())
      c.failure = ConfigHistory::Failure{f.at("id").get<std::uint64_t>(), f.at("last_good").get<std::uint64_t>(),
                                         f.at("at").get<std::int64_t>()};
    if (const json& r = history.at("running"); !r.is_null())
      c.running = ConfigHistory::Carried::Running{r.at("number").get<std::uint64_t>(), id(r.at("version")),
                                                  r.at("missing").get<bool>(), r.at("etag").get<std::string>(),
                                                  r.at("at").get<std::int64_t>()};
    h.logVersion = s.at("log_version").get<std::uint64_t>();
    for (const json& line : s.at("log")) h.logLines.push_back(unhex(line.get<std::string>()));
    const json& r = s.at("reloads");
    h.counts = {r.at("switched").get<std::uint64_t>(), r.at("kept").get<std::uint64_t>(),
                r.at("refused").get<std::uint64_t>()};
    if (const json& last = s.at("last_reload"); !last.is_null()) h.lastReload = outcomeFrom(last);
    return h;
  } catch (const std::exception& e) {
    return invalid(std::string("a part is missing or mistyped (") + e.what() + ")");
  }
}

// Takes the take-over options out of `args` and leaves the rest there in their order, so that the
// parser of the ordinary options does not meet them. If one is given twice, the later value
// replaces the earlier.
TakeOverArguments takeOverArguments(std::vector<std::string>& args) {
  TakeOverArguments t;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.rfind(kTakeOverOption, 0) == 0) {
      const std::string value = arg.substr(kTakeOverOption.size());
      const std::size_t comma = value.find(',');
      try {
        // `7,9` gives state descriptor 7 and image descriptor 9; `7` alone gives image -1. For
        // `7,x` the second stoi() throws when stateFd is already 7, which is why takeOver() looks
        // at `malformed` as well as at the number.
        t.stateFd = std::stoi(value.substr(0, comma));
        t.imageFd = comma == std::string::npos ? -1 : std::stoi(value.substr(comma + 1));
        t.takeOver = true;
      } catch (const std::exception&) {
        t.malformed = true;
      }
    } else if (arg.rfind(kTakeOverRefusedOption, 0) == 0) {
      t.refused = arg.substr(kTakeOverRefusedOption.size());
    } else if (arg == kCanTakeOverOption) {
      // The version asked about is the next argument; ++i consumes it, so it does not end up in
      // `rest`. If none follows, an empty string is kept, and answerCanTakeOver() says no to that.
      t.canTakeOver = i + 1 < args.size() ? args[++i] : std::string();
    } else {
      rest.push_back(arg);
    }
  }
  args = std::move(rest);
  return t;
}

// The other side of ManagerSwap::check(), which runs the installed binary with this question. It
// wants a successful exit and the line `yes`, and shows the operator what follows `no: `, so both
// words are a contract between different versions of the program.
int answerCanTakeOver(const std::string& version, std::FILE* out) {
  if (version == std::to_string(kHandoverVersion)) {
    std::fputs("yes\n", out);
    return 0;
  }
  std::fprintf(out, "no: this binary takes over state version %d, not %s\n", kHandoverVersion,
               version.empty() ? "none" : version.c_str());
  return 1;
}

// Gives back the state behind given.stateFd if this image can use it. If not, goBack() execs the
// former image, and a working exec does not return; a failure comes back to the caller when that
// exec fails too, or when the state had already been handed back once.
Result<TakenOver> takeOver(const TakeOverArguments& given, const std::string& version, const std::string& argv0,
                           const std::vector<std::string>& args) {
  (void)seams();
  auto goBack = [&](const std::string& why) -> Result<TakenOver> {
    // The old image handed back its own state and cannot read it: nothing
    // is left to go back to, and a fresh start would forget the child.
    if (given.refused) return Status::failed("the state handed back cannot be read: " + why);
    platform::ImageExec exec;
    // The former image is run from its open descriptor, because its path may hold another binary
    // by now.
    exec.imageFd = given.imageFd;
    exec.argv.push_back(argv0);
    exec.argv.insert(exec.argv.end(), args.begin(), args.end());
    // Both descriptors go back under the same numbers, and the reason travels in a second option.
    // The former image sees it as `refused`, which is also what stops the two images from handing
    // the state to and fro for ever.
    exec.argv.push_back(std::string(kTakeOverOption) + std::to_string(given.stateFd) + "," +
                        std::to_string(given.imageFd));
    exec.argv.push_back(std::string(kTakeOverRefusedOption) + why);
    exec.environment = platform::serviceManagerEnvironment();
    // Every descriptor handed over still lacks close-on-exec: nothing to clear.
    return Status::failed("cannot go back to the last image: " +
                          platform::replaceImageNow(exec).message());
  };
  if (given.malformed || given.stateFd < 0) return goBack("the take-over option is malformed");
  Result<std::string> text = platform::readHandoverFile(given.stateFd);
  if (!text.ok()) return goBack("the state cannot be read: " + text.status().message());
  Result<Handover> state = readHandover(text.value());
  if (!state.ok()) return goBack(state.status().message());
  // A state that was handed back is exempt, so the test can name a version without also stopping
  // the way back.
  if (!given.refused && !seams().rejectVersion.empty() && seams().rejectVersion == version)
    return goBack("this image refuses the state it was handed (as told by the test environment)");
  // Closed once the state is accepted and not earlier, since goBack() needs both descriptors to
  // hand them on.
  platform::closeDescriptor(given.stateFd);
  platform::closeDescriptor(given.imageFd);
  return TakenOver{std::move(state.value()), given.refused};
}

// Claims the gate for one swap. It fails while another swap holds it, and for good once
// deferSignal() has set ending_. After a true result end() must follow, unless the exec replaces
// the process.
bool SwapGate::begin() {
  MutexLock lock(mu_);
  if (ending_ || swapping_) return false;
  swapping_ = true;
  return true;
}

// Reached when a claimed swap did not happen: its task could not start, or swap() got control
// back. The deferSignal() calls that wait are woken after the lock is released, so they can take
// it at once.
void SwapGate::end() {
  {
    MutexLock lock(mu_);
    swapping_ = false;
  }
  ended_.notify_all();
}

// Settles under one lock whether a shutdown signal or a swap goes first. False means that no swap
// is under way and none can begin from now on. True means that the signal was raised again and the
// swap has since ended without an exec, so the caller has to wait for signals again.
bool SwapGate::deferSignal(platform::ShutdownSignal signal) {
  MutexLock lock(mu_);
  if (!swapping_) {
    ending_ = true;
    return false;
  }
  // Pending again, blocked in every thread: the exec keeps it for the next
  // image, or the watcher takes it again once the swap has failed.
  platform::raiseShutdownSignal(signal);
  while (swapping_) lock.wait(ended_);
  return true;
}

// The counts and the last outcome start from `identity`, so the totals a former image put into its
// Handover can go on.
ManagerSwap::ManagerSwap(Parts parts, Identity identity)
    : parts_(parts), identity_(std::move(identity)), counts_(identity_.counts), last_(identity_.lastReload) {
  (void)seams();
}

ReloadCounts ManagerSwap::counts() const {
  MutexLock lock(mu_);
  return counts_;
}

// Records how a reload ended and logs it. A `switched` cannot come from swap(), because an exec
// that works does not return; the image that took over has to report it. `kept` shares the last
// branch with words not known here.
void ManagerSwap::outcome(const std::string& result, const std::string& reason, const std::string& from,
                          const std::string& to) {
  {
    MutexLock lock(mu_);
    if (result == "switched") ++counts_.switched;
    if (result == "kept") ++counts_.kept;
    if (result == "refused") ++counts_.refused;
    last_ = ReloadOutcome{result, reason, from, to, stampNow()};
  }
  // mu_ is released before the log is touched: swap() takes mu_ while it holds the log still, and
  // the reverse order could deadlock.
  if (result == "switched") {
    parts_.gui.appendLog("Manager switched to " + to + " (was " + from + ")");
  } else if (result == "refused") {
    parts_.gui.appendWarning("Manager reload refused: " + reason);
  } else {
    parts_.gui.appendWarning("Manager kept " + from + ": " + reason);
  }
}

// Asked again only when the file changed (another inode, time or size).
ManagerSwap::Installed ManagerSwap::installed() {
  // Taken before the binary is run. If the file is replaced in between, the older identity is
  // stored with the newer answer, so the next call sees a difference and asks again.
  const std::string identity = platform::fileIdentity(identity_.installedPath);
  {
    MutexLock lock(mu_);
    // A missing file has an empty identity and is looked for at each call. An error from a file
    // that exists is kept like a version, until the file changes.
    if (!identity.empty() && identity == installed_.identity) return installed_;
  }
  // mu_ is free while the child runs, as that may take up to kAskLimit and other requests need the
  // lock. Two callers at once may both run the binary; the later result stays.
  Installed found;
  found.identity = identity;
  if (identity.empty()) {
    found.error = "no file at " + identity_.installedPath;
  } else {
    const Result<Ran> ran = runOnce(identity_.installedPath, {"--version"}, kAskLimit);
    const std::string line = ran.ok() ? firstLine(ran.value().output) : "";
    const std::string prefix = "garrowin-gui ";
    if (!ran.ok()) {
      found.error = "cannot run " + identity_.installedPath + ": " + ran.status().message();
    } else if (!ran.value().success || line.rfind(prefix, 0) != 0) {
      found.error = identity_.installedPath + " --version: " + (line.empty() ? ran.value().exit : line);
    } else {
      // `garrowin-gui 2.1.0` gives `2.1.0`.
      found.version = line.substr(prefix.size());
    }
  }
  MutexLock lock(mu_);
  installed_ = found;
  return found;
}

// reloadManager() depends on this reply: it compares `image` and `reloads` with their earlier
// values and then reads `lastReload`, so a renamed key would break the command line's answer.
void ManagerSwap::handleInfo(const http::Request& req, http::Response& res) {
  if (req.method != "GET" && req.method != "HEAD") {
    http::writeError(res, 405, "Method not allowed");
    return;
  }
  // Asked before mu_ is taken below, since installed() locks mu_ itself and may wait for a child
  // process.
  const Installed binary = installed();
  api::JsonWriter w;
  w.beginObject().key("version").value(identity_.version);
  w.key("installedVersion").value(binary.version);
  if (!binary.error.empty()) w.key("installedError").value(binary.error);
  w.key("installedPath").value(identity_.installedPath);
  w.key("reloadSupported").value(platform::imageSwapSupported());
  MutexLock lock(mu_);
  w.key("reloading").value(reloading_);
  w.key("image").value(identity_.image);
  w.key("reloads").value(static_cast<std::int64_t>(counts_.total()));
  w.key("lastReload");
  if (last_) {
    w.beginObject()
        .key("result").value(last_->result)
        .key("reason").value(last_->reason)
        .key("from").value(last_->from)
        .key("to").value(last_->to)
        .key("time").value(last_->time)
        .endObject();
  } else {
    w.null();
  }
  api::writeJson(res, w.endObject().finish());
}

// The installed binary's own word that it can take this state over.
Result<std::string> ManagerSwap::check() {
  // The tests that need no child come first, so a missing path or file gets a plain message in
  // place of a failed spawn. Success carries the installed version.
  const std::string& path = identity_.installedPath;
  if (path.empty()) return Status::failed("the installed binary's path is not known");
  if (platform::queryFile(path) == platform::FileState::Missing)
    return Status::failed("the installed binary is missing: " + path);
  const Result<Ran> ran = runOnce(path, {std::string(kCanTakeOverOption), std::to_string(kHandoverVersion)}, kAskLimit);
  if (!ran.ok()) return Status::failed("cannot run " + path + ": " + ran.status().message());
  const std::string answer = firstLine(ran.value().output);
  if (!ran.value().success || answer != "yes") {
    // Drops the four characters of `no: `, as the message already says that the binary cannot take
    // over. When nothing was printed, the exit description serves as the reason.
    const std::string why = answer.rfind("no: ", 0) == 0 ? answer.substr(4) : answer;
    return Status::failed(path + " cannot take over: " + (why.empty() ? ran.value().exit : why));
  }
  // A version that cannot be read does not stop the swap, since the binary has already said yes;
  // it is reported as `unknown`.
  const Installed binary = installed();
  return binary.version.empty() ? std::string("unknown") : binary.version;
}

// Answers 202 as soon as the swap task has started, before the outcome is known; a client learns
// that from GET /api/manager. A reload that is turned down gets 409 and the reason.
void ManagerSwap::handleReload(const http::Request& req, http::Response& res) {
  if (!api::requirePost(req, res)) return;
  {
    // The swap under way may hold the log until its exec: this answer
    // cannot wait for a line in it, and is counted only.
    MutexLock lock(mu_);
    if (reloading_) {
      ++counts_.refused;
      api::writeJson(res, api::messageObject("error", "another reload is under way"));
      res.status = 409;
      return;
    }
  }
  parts_.gui.appendLog("Manager reload requested by " + api::actorOf(req));
  // Stays empty in a refusal that comes before check() has given a version.
  std::string to;
  Status refusal;
  // The tests that just look come first, then the one that runs the installed binary, and the gate
  // is claimed last. So no refusal in this chain has to give the gate back.
  if (!platform::imageSwapSupported()) {
    refusal = Status::failed(
        "a swap in place is not available on Windows: the service control manager accepts only the process it "
        "started; restart the service instead");
  } else if (const Status allowed = parts_.supervisor.swapAllowed(); !allowed.ok()) {
    refusal = allowed;
  } else if (parts_.events.commandBusy()) {
    refusal = Status::failed("an event command is under way");
  } else if (Result<std::string> checked = check(); !checked.ok()) {
    refusal = checked.status();
  } else {
    to = std::move(checked.value());
    if (!parts_.gate.begin()) refusal = Status::failed("the manager is ending, or another reload is under way");
  }
  if (refusal.ok()) {
    {
      MutexLock lock(mu_);
      // Set before the task starts. Set afterwards, it could overwrite the false that a quickly
      // failing swap() writes at its end, and later reloads would all be refused.
      reloading_ = true;
    }
    const Status started = parts_.tasks.spawn([this, to] { swap(to); });
    if (started.ok()) {
      api::writeJson(res, "{\"accepted\":true}\n");
      res.status = 202;
      return;
    }
    // No task will give these back, so it is done here; a gate left claimed would make
    // deferSignal() wait for ever. The lock ends with this block, before outcome() takes mu_
    // again.
    parts_.gate.end();
    MutexLock lock(mu_);
    reloading_ = false;
    refusal = Status::failed("Failed to start a background task: " + started.message());
  }
  outcome("refused", refusal.message(), identity_.version, to);
  api::writeJson(res, api::messageObject("error", refusal.message()));
  res.status = 409;
}

// Wraps a handler so that a swap cannot copy the state while a request is halfway through changing
// it. GET and HEAD pass without being counted.
http::Handler ManagerSwap::changing(http::Handler handler) {
  return [this, handler = std::move(handler)](const http::Request& req, http::Response& res) {
    if (req.method == "GET" || req.method == "HEAD") {
      handler(req, res);
      return;
    }
    {
      MutexLock lock(mu_);
      // The test and the count are under one lock: once reloading_ is set no further request is
      // added, so the count that swap() waits for can just fall.
      if (reloading_) {
        api::writeJson(res, api::messageObject("error", "The manager is switching to a new version; try again"));
        res.status = 409;
        return;
      }
      ++changing_;
    }
    // A guard object, so the count falls even when the handler throws; one left above zero would
    // keep swap() waiting for ever.
    struct Done {
      ManagerSwap& swap;
      ~Done() {
        MutexLock lock(swap.mu_);
        --swap.changing_;
        swap.changed_.notify_all();
      }
    } done{*this};
    handler(req, res);
  };
}

// Runs as a background task. If the exec works, nothing after replaceImage() is run. The code
// behind it is the way back, which gives up the gate, clears the flag, lets the server go on and
// reports why this image stayed.
void ManagerSwap::swap(const std::string& toVersion) {
  // New connections wait in the listening socket's backlog for the image
  // that serves next; the requests taken already are answered first.
  const std::size_t cut = server_ ? server_->pause(std::chrono::steady_clock::now() + kDrainLimit) : 0;
  if (cut > 0)
    parts_.gui.appendLog("Manager reload: " + std::to_string(cut) + " request(s) still in progress after " +
                         std::to_string(kDrainLimit.count()) + " s are cut by the switch");
  {
    // What those requests changed is in the state copied below.
    MutexLock lock(mu_);
    while (changing_ > 0) lock.wait(changed_);
  }
  // Set by the innermost callback. A `return` in there leaves just that callback, so a failed step
  // still passes through the way back below.
  std::string failure;
  // The supervisor is held first, then the log, and mu_ innermost for a moment. Code that holds
  // mu_ must therefore not wait for either of the other two.
  const Status held = parts_.supervisor.holdForSwap([&](const Supervisor::Handover& supervision) {
    // What the store has is read back by the next image; the rest is carried.
    parts_.history.persist();
    const ConfigHistory::Carried history = parts_.history.carried();
    parts_.gui.holdLogStill([&](const LogBuffer& logs) {
      // Nothing enters the log from here on: what the file has not got yet
      // is written now, and the ring is the new image's.
      if (parts_.logFile) (void)parts_.logFile->flush(kLogFlush);
      Handover h;
      h.fromVersion = identity_.version;
      h.toVersion = toVersion;
      h.installedPath = identity_.installedPath;
      h.image = identity_.image;
      // -1 stands for no listener, and the test further down keeps it out of the descriptors
      // handed over.
      h.listener = server_ ? static_cast<int>(server_->listeningSocket()) : -1;
      h.supervision = supervision;
      h.configHistory = history;
      h.eventCommands = parts_.events.counts();
      h.logFileDropped = parts_.gui.logFileDroppedLines();
      h.logVersion = logs.version();
      h.logLines = logs.snapshot();
      {
        MutexLock lock(mu_);
        h.counts = counts_;
        h.lastReload = last_;
      }
      // The way back: even if the installed path now holds another binary, this descriptor still
      // leads to the image that is running.
      const Result<int> image = platform::openRunningImage();
      if (!image.ok()) {
        failure = image.status().message();
        return;
      }
      const int imageFd = image.value();
      const Result<int> state = platform::makeHandoverFile(writeHandover(h));
      if (!state.ok()) {
        // The image descriptor is open by now and would otherwise stay open after each failed
        // attempt.
        platform::closeDescriptor(imageFd);
        failure = state.status().message();
        return;
      }
      const int stateFd = state.value();
      if (!seams().holdFifo.empty()) (void)platform::readWholeFile(seams().holdFifo);
      platform::ImageExec exec;
      exec.path = identity_.installedPath;
      exec.argv.push_back(identity_.installedPath);
      exec.argv.insert(exec.argv.end(), identity_.args.begin(), identity_.args.end());
      exec.argv.push_back(std::string(kTakeOverOption) + std::to_string(stateFd) + "," + std::to_string(imageFd));
      exec.environment = platform::serviceManagerEnvironment();
      // These have to stay open across the exec under their present numbers, because the option
      // and the state name them by number. The listener and the child's two pipes join them where
      // they exist.
      exec.handOver = {stateFd, imageFd};
      if (h.listener >= 0) exec.handOver.push_back(h.listener);
      if (supervision.child) {
        exec.handOver.push_back(supervision.child->outFd);
        exec.handOver.push_back(supervision.child->errFd);
      }
      // Left until just before the exec. If that fails, notifyReadyWith() at the end of swap()
      // tells the service manager that the reloading is over.
      platform::notifyReloading();
      failure = platform::replaceImage(exec).message();
      platform::closeDescriptor(stateFd);
      platform::closeDescriptor(imageFd);
    });
  });
  // From here a deferred shutdown signal can be taken again. A new reload is still turned away
  // until reloading_ is cleared below.
  parts_.gate.end();
  {
    MutexLock lock(mu_);
    // Cleared before the server resumes, so that changing() does not answer the first requests
    // with a 409.
    reloading_ = false;
  }
  // Still this image: it serves on.
  if (server_) server_->resume();
  // If the hold itself failed, the supervisor did not let the swap go ahead, and it counts as
  // refused. Otherwise a step inside the callbacks failed, and `failure` says which.
  if (!held.ok()) {
    outcome("refused", held.message(), identity_.version, toVersion);
    return;
  }
  outcome("kept", failure, identity_.version, toVersion);
  platform::notifyReadyWith("Garrowin Manager " + identity_.version + ": kept itself: " + failure);
}

namespace {

struct Reply {
  int status = 0;
  std::string body;
};

// One request on a connection of its own ("Connection: close"), read to its end.
Result<Reply> exchange(std::uint16_t port, const std::string& method, const std::string& target) {
  // One deadline from the connect to the last byte, so a slow peer cannot stretch the exchange by
  // sending in small pieces.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  platform::NativeSocket socket = -1;
  if (const Status started = platform::startLoopbackConnect(port, socket); !started.ok()) {
    // The guard object below does not exist yet, so a socket that was opened before the failure is
    // closed here; -1 means there is none.
    if (socket >= 0) platform::closeSocket(socket);
    return started;
  }
  struct Close {
    platform::NativeSocket s;
    ~Close() { platform::closeSocket(s); }
  } close{socket};
  if (platform::finishConnect(socket, deadline) != platform::IoOutcome::Data)
    return Status::failed("connection refused or timed out");
  const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  std::size_t sent = 0;
  // A send may take just a part: with 40 of 100 bytes gone, the next piece starts at 40 and is 60
  // long.
  while (sent < request.size()) {
    const platform::ConstBytes piece{request.data() + sent, request.size() - sent};
    const platform::IoResult r = platform::sendSome(socket, &piece, 1, deadline);
    if (r.outcome != platform::IoOutcome::Data) return Status::failed("the request could not be sent");
    sent += r.bytes;
  }
  std::string received;
  char buffer[4096];
  // The request asks the server to close afterwards, so the end of the stream is the end of the
  // reply. A timeout or an error ends the loop too, and the test below looks at what has arrived.
  for (;;) {
    const platform::IoResult r = platform::receiveSome(socket, buffer, sizeof buffer, deadline);
    if (r.outcome != platform::IoOutcome::Data) break;
    received.append(buffer, r.bytes);
  }
  const std::size_t head = received.find("\r\n\r\n");
  // `HTTP/1.1 202` has 12 characters: nine up to the blank and three digits, which atoi() reads
  // from offset 9.
  if (received.rfind("HTTP/1.", 0) != 0 || received.size() < 12 || head == std::string::npos)
    return Status::failed("no complete reply");
  Reply reply;
  reply.status = std::atoi(received.c_str() + 9);
  reply.body = received.substr(head + 4);
  return reply;
}

}  // namespace

// Returns 0 when the manager reports a switch and 1 in the other cases, with one line on `out` or
// `err` that says what happened.
int reloadManager(const std::string& portText, std::FILE* out, std::FILE* err) {
  // The caller has to pass a valid port: stoul() throws on text without a number, and the cast
  // keeps the low 16 bits, so 65616 would become 80.
  const auto port = static_cast<std::uint16_t>(std::stoul(portText));
  const std::string where = "127.0.0.1:" + portText;
  auto info = [&]() -> Result<json> {
    const Result<Reply> r = exchange(port, "GET", "/api/manager");
    if (!r.ok()) return r.status();
    json j = json::parse(r.value().body, nullptr, false);
    if (r.value().status != 200 || !j.is_object()) return Status::failed("GET /api/manager answered " + std::to_string(r.value().status));
    return j;
  };
  // Taken before the reload is asked for. After it, a quick swap might be over already, and its
  // new numbers would pass for the old ones.
  const Result<json> before = info();
  if (!before.ok()) {
    std::fprintf(err, "garrowin-gui: no manager answers on %s: %s\n", where.c_str(), before.status().message().c_str());
    return 1;
  }
  const std::string version = before.value().value("version", std::string());
  const Result<Reply> asked = exchange(port, "POST", "/api/manager/reload");
  if (!asked.ok()) {
    std::fprintf(err, "garrowin-gui: no manager answers on %s: %s\n", where.c_str(), asked.status().message().c_str());
    return 1;
  }
  if (asked.value().status != 202) {
    const json j = json::parse(asked.value().body, nullptr, false);
    // The manager's own reason, or the raw body where that is not a JSON object with an `error`.
    const std::string why = j.is_object() ? j.value("error", asked.value().body) : asked.value().body;
    std::fprintf(err, "garrowin-gui: kept %s: %s\n", version.c_str(), why.c_str());
    return 1;
  }
  const int image = before.value().value("image", 0);
  const std::int64_t reloads = before.value().value("reloads", std::int64_t{0});
  // The exec ends the connections open then; the listener is the new
  // image's, so a request that fails is asked again.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    const Result<json> now = info();
    // A false `reloading` is not enough, since swap() clears it shortly before outcome() counts
    // the result. One number has to move as well: from image 1 with 4 reloads, either image 2 or 5
    // reloads shows an outcome. A failed request just leads to another round.
    if (now.ok() && !now.value().value("reloading", false) &&
        (now.value().value("image", 0) != image || now.value().value("reloads", std::int64_t{0}) != reloads)) {
      const json last = now.value().value("lastReload", json(nullptr));
      if (last.is_object() && last.value("result", std::string()) == "switched") {
        std::fprintf(out, "garrowin-gui: switched to %s (was %s)\n", last.value("to", std::string()).c_str(),
                     last.value("from", std::string()).c_str());
        return 0;
      }
      const std::string why = last.is_object() ? last.value("reason", std::string()) : "no outcome reported";
      std::fprintf(err, "garrowin-gui: kept %s: %s\n", now.value().value("version", version).c_str(), why.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The swap may still be under way at this point; the 1 says that no switch was seen in time.
  std::fprintf(err, "garrowin-gui: kept %s: no outcome within 60 s\n", version.c_str());
  return 1;
}

}  // namespace garrowin
