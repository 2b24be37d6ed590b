/*
 * Turns the supervision's state into JSON text and back. Each part has a pair of functions, one
 * writing and one reading, whose keys must stay the same on both sides. writeImage wraps the state
 * in an envelope with format, version and check; readImage tests the envelope in that order and
 * only then lets stateFrom rebuild the parts. The readers report a bad part by throwing, and
 * readImage turns the exception into an error result.
 */
#include "supervisor/supervision_image.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

#include "manager/config_history.h"

namespace garrowin {
namespace {

using nlohmann::json;
constexpr const char* kFormat = "garrowin-supervision";

using TimePoint = platform::Clock::TimePoint;

// Written in nanoseconds whatever unit the clock itself counts in, so the number in the text does
// not depend on the clock's type.
std::int64_t ticks(TimePoint at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}
TimePoint fromTicks(std::int64_t n) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(n)));
}

json launchJson(const Launch& l) {
  return {{"number", l.number},
          {"at", ticks(l.at)},
          {"started_at", l.startedAt},
          {"requests", l.requests},
          {"actor", l.actor}};
}
Launch launchFrom(const json& j) {
  // Here and in the other readers, at() throws for a missing key and get() for a value of the
  // wrong type, so no field silently keeps its default.
  Launch l{j.at("number").get<std::uint64_t>(), fromTicks(j.at("at").get<std::int64_t>()),
           j.at("started_at").get<std::int64_t>(), j.at("requests").get<std::uint64_t>()};
  l.actor = j.at("actor").get<std::string>();
  return l;
}

// The stop cause is written as its enumerator's number, as are the phase and the request in
// stateJson. Reordering one of those enums therefore changes what an existing text means, although
// its keys and types still fit.
json childJson(const SupervisionImage::Child& c) {
  return {{"pid", c.pid},
          {"program", c.program},
          {"args", c.args},
          {"launch", launchJson(c.launch)},
          {"stop_cause", static_cast<int>(c.stopCause)},
          {"end_reported", c.endReported},
          {"exited", c.notes.exited},
          {"interrupted", c.notes.interrupted},
          {"interrupted_at", ticks(c.notes.interruptedAt)},
          {"cut", c.notes.cut},
          {"stop_actor", c.stopActor}};
}
SupervisionImage::Child childFrom(const json& j) {
  SupervisionImage::Child c;
  c.pid = j.at("pid").get<int>();
  c.program = j.at("program").get<std::string>();
  c.args = j.at("args").get<std::vector<std::string>>();
  c.launch = launchFrom(j.at("launch"));
  const int cause = j.at("stop_cause").get<int>();
  // Tested before the cast, so that a number such as -1 never becomes an enumerator. Silence is
  // the upper bound: a cause added after it would be refused until this line names the new last
  // one.
  if (cause < 0 || cause > static_cast<int>(ChildRecord::StopCause::Silence)) throw std::out_of_range("stop_cause");
  c.stopCause = static_cast<ChildRecord::StopCause>(cause);
  c.endReported = j.at("end_reported").get<bool>();
  // Filled by position, so the order must follow the fields of Notes; two of the flags swapped
  // here would still compile.
  c.notes = {j.at("exited").get<bool>(), j.at("interrupted").get<bool>(),
             fromTicks(j.at("interrupted_at").get<std::int64_t>()), j.at("cut").get<bool>()};
  c.stopActor = j.at("stop_actor").get<std::string>();
  return c;
}

json policyJson(const RestartFacts& f) {
  // The three optional parts start as null and are replaced below when set. Their keys are thus
  // present in either case, which policyFrom needs, as at() would throw without them.
  json j = {{"keep_running", f.keepRunning},
            {"restarts", f.restarts},
            {"requests", f.requests},
            {"ended", f.ended},
            {"backoff_delay_ms", f.backoff.upcoming().count()},
            {"backoff_attempt", f.backoff.attempt()},
            {"last_id", f.lastId},
            {"started_at", nullptr},
            {"last_exit", nullptr},
            {"pending", nullptr}};
  if (f.startedAt) j["started_at"] = *f.startedAt;
  if (f.lastExit) j["last_exit"] = {{"description", f.lastExit->description}, {"at", f.lastExit->at}};
  if (f.pending) {
    // The due time is kept as a point on the clock, not as the time left, so the wait runs on
    // while the image is handed over instead of starting again.
    j["pending"] = {{"id", f.pending->id},
                    {"due", ticks(f.pending->due)},
                    {"launching", f.pending->stage == RestartFacts::Pending::Stage::Launching},
                    {"launch", f.pending->launch}};
  }
  return j;
}
RestartFacts policyFrom(const json& j) {
  RestartFacts f;
  f.keepRunning = j.at("keep_running").get<bool>();
  f.restarts = j.at("restarts").get<int>();
  f.requests = j.at("requests").get<std::uint64_t>();
  f.ended = j.at("ended").get<bool>();
  // The wait to come and the count are all the back-off holds. After two quick failures they are
  // 4000 ms and 2, so the next failure waits 4 s and is counted as attempt 3, just as without the
  // handover.
  f.backoff = RestartBackoff(std::chrono::milliseconds(j.at("backoff_delay_ms").get<std::int64_t>()),
                             j.at("backoff_attempt").get<int>());
  f.lastId = j.at("last_id").get<std::uint64_t>();
  if (const json& at = j.at("started_at"); !at.is_null()) f.startedAt = at.get<std::int64_t>();
  if (const json& e = j.at("last_exit"); !e.is_null())
    f.lastExit = RestartFacts::Exit{e.at("description").get<std::string>(), e.at("at").get<std::int64_t>()};
  if (const json& p = j.at("pending"); !p.is_null()) {
    f.pending = RestartFacts::Pending{
        p.at("id").get<std::uint64_t>(), fromTicks(p.at("due").get<std::int64_t>()),
        p.at("launching").get<bool>() ? RestartFacts::Pending::Stage::Launching : RestartFacts::Pending::Stage::Waiting,
        p.at("launch").get<std::uint64_t>()};
  }
  return f;
}

// Reads an enum stored as its number. `last` must be the enumerator with the highest value, since
// anything above it throws; `name` ends up in the error text that readImage returns.
template <class E>
E enumFrom(const json& j, E last, const char* name) {
  const int v = j.get<int>();
  if (v < 0 || v > static_cast<int>(last)) throw std::out_of_range(name);
  return static_cast<E>(v);
}

json stateJson(const SupervisionImage& image) {
  return {{"status",
           {{"phase", static_cast<int>(image.status.phase)},
            {"request", static_cast<int>(image.status.request)},
            {"dev_mode", image.status.devMode},
            {"dev_mode_launch", image.status.devModeLaunch}}},
          {"launch", launchJson(image.launch)},
          {"server_proc", image.serverProc ? childJson(*image.serverProc) : json(nullptr)},
          {"published_pid", image.publishedPid},
          {"in_grace_period", image.inGracePeriod},
          {"force_kill", image.forceKill},
          {"shutting_down", image.shuttingDown},
          {"policy", policyJson(image.policy)}};
}

SupervisionImage stateFrom(const json& j) {
  SupervisionImage image;
  const json& status = j.at("status");
  image.status.phase = enumFrom(status.at("phase"), ChildPhase::Failed, "phase");
  image.status.request = enumFrom(status.at("request"), PendingRequest::Stop, "request");
  image.status.devMode = status.at("dev_mode").get<bool>();
  image.status.devModeLaunch = status.at("dev_mode_launch").get<std::uint64_t>();
  image.launch = launchFrom(j.at("launch"));
  if (const json& child = j.at("server_proc"); !child.is_null()) image.serverProc = childFrom(child);
  image.publishedPid = j.at("published_pid").get<int>();
  image.inGracePeriod = j.at("in_grace_period").get<bool>();
  image.forceKill = j.at("force_kill").get<bool>();
  image.shuttingDown = j.at("shutting_down").get<bool>();
  image.policy = policyFrom(j.at("policy"));
  return image;
}

}  // namespace

std::string writeImage(const SupervisionImage& image) {
  // The check is taken over the dumped state alone. The JSON library keeps an object's keys
  // sorted, so readImage gets the same text when it dumps the parsed state again.
  const json state = stateJson(image);
  return json{{"format", kFormat}, {"version", SupervisionImage::kVersion}, {"state", state},
              {"check", configEntityTag(state.dump())}}
      .dump();
}

Result<SupervisionImage> readImage(std::string_view text) {
  auto invalid = [](const std::string& why) {
    return Status::failed("Not a supervision image: " + why);
  };
  // With exceptions turned off, a text that does not parse gives a discarded value instead of a
  // throw, which matters as this runs outside the try block below.
  const json whole = json::parse(text, nullptr, false);
  if (whole.is_discarded() || !whole.is_object()) return invalid("not a JSON object");
  const auto format = whole.find("format");
  if (format == whole.end() || *format != kFormat) return invalid("another format");
  const auto version = whole.find("version");
  // Comes before the check and the parts, so that a text of another version is reported as such
  // and not as damaged.
  if (version == whole.end() || *version != SupervisionImage::kVersion)
    return invalid("version " + (version == whole.end() ? std::string("none") : version->dump()) + ", not " +
                   std::to_string(SupervisionImage::kVersion));
  const auto state = whole.find("state");
  const auto check = whole.find("check");
  // The type is tested before get(), which would throw on a non-string here, outside the try
  // block.
  if (state == whole.end() || check == whole.end() || !check->is_string() ||
      check->get<std::string>() != configEntityTag(state->dump()))
    return invalid("its check does not match");
  // A matching check shows only that the state is the text it was computed from; a key or type
  // that does not fit still throws in stateFrom and is reported here.
  try {
    return stateFrom(*state);
  } catch (const std::exception& e) {
    return invalid(std::string("a part is missing or mistyped (") + e.what() + ")");
  }
}

}  // namespace garrowin
