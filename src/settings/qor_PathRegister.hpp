// The one place that knows which paths the agent's parts hold: each part
// that keeps a file or folder (the token manager, the backlog, the log, the
// containment state, the exporter, the prefilter's files, the update
// folder) registers the path it took while it holds it, and the settings'
// path rule (`ObelonAgentSettings::refusal_reason`) asks the register, so
// that no value from the server or an override file gives a path to a
// second user while the first one still uses it. Files the agent keeps
// under fixed names (the enrolment record, the start-up log, the one-agent
// lock, the override files, the temporary files of whole-file writes) are
// registrations too, made by the settings object at its construction; each
// holds its name with everything inside it.
//
// Ownership: the settings object owns its register. A `Hold` is the
// registration: it lasts until it is released or destroyed, and may outlive
// the register (it then releases nothing).
// Thread-safety: every operation may be called from any thread; the
// register's own lock guards only its list and is never held while calling
// out (a `names` test is called by the reader of `held`, not under it).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qor {

// What lies beside a held path under names of its own, which the holder
// makes, renames or deletes with it.
struct PathShape {
  bool file = false;             // the path names a file, so it must end in a name
  bool numbered_copies = false;  // "<name>.1", "<name>.2", ... (rotation)
  std::vector<std::string> suffixes;            // "<name><suffix>" (".unloadable")
  std::vector<std::string> companions;          // fixed names in its folder, with their numbered copies
  std::vector<std::string> companion_prefixes;  // names in its folder that begin so

  // A file's shape with nothing beside it.
  static PathShape a_file() {
    PathShape shape;
    shape.file = true;
    return shape;
  }
};

// One registration.
struct HeldPath {
  // Who holds it: the key of the setting whose value the holder took, or
  // what the agent keeps there ("the enrolment record").
  std::string holder;
  // The logical path; empty for a holding by name.
  std::string path;
  PathShape shape;
  // A holding by name: whether a logical path is one of its files. It holds
  // everything inside what it names too.
  std::function<bool(const std::string& path)> names;
};

class PathRegister {
 public:
  // A registration; moves, does not copy. Destroying it releases it.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();
    void release();
    bool held() const { return id_ != 0; }

   private:
    friend class PathRegister;
    struct State;
    Hold(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  PathRegister();
  // Registers `held` until the returned hold goes.
  Hold hold(HeldPath held);
  // What is held now, in the order it was registered.
  std::vector<HeldPath> held() const;

 private:
  std::shared_ptr<Hold::State> state_;
};

// The state shared by the register and its holds.
struct PathRegister::Hold::State {
  mutable std::mutex mutex;
  std::map<std::uint64_t, HeldPath> entries;
  std::uint64_t next_id = 1;
};

}  // namespace qor
