// The supervision's state written out whole and read back: a plain copy of
// every part of SupervisionState (supervision_state.h), taken while the
// child runs, in a versioned text with a check, so that a new image of the
// manager can take the supervision over. Times on the monotonic clock are
// kept as its nanoseconds, which mean the same to every process of the boot.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/launch.h"
#include "manager/status_record.h"
#include "platform/status.h"
#include "supervisor/child_record.h"
#include "supervisor/supervision_state.h"

namespace garrowin {

struct SupervisionImage {
  static constexpr int kVersion = 1;

  StatusRecord::Parts status;
  Launch launch;  // the newest
  struct Child {
    int pid = 0;
    std::string program;
    std::vector<std::string> args;
    Launch launch;
    ChildRecord::StopCause stopCause = ChildRecord::StopCause::None;
    bool endReported = false;
    ChildRecord::Notes notes;
    std::string stopActor = kServiceActor;  // who asked for its stop
    bool operator==(const Child&) const = default;
  };
  std::optional<Child> serverProc;  // the slot
  int publishedPid = 0;
  bool inGracePeriod = false;  // a stop waits on the slot's child
  bool forceKill = false;
  bool shuttingDown = false;
  RestartFacts policy;

  bool operator==(const SupervisionImage&) const = default;
};

// The text: one JSON object with the format's name, its version, the state
// and the state's check (length and FNV-1a, as configEntityTag).
std::string writeImage(const SupervisionImage& image);
// The image a text holds; an error naming what is wrong for a text of
// another format or version, a failed check, or a part missing or mistyped.
Result<SupervisionImage> readImage(std::string_view text);

}  // namespace garrowin
