#pragma once
// One copy of the application per desktop session, through the desktop's
// own mechanism: the application registers its identifier on the session bus
// as every GTK application does (GApplication). A later start finds the first
// there, asks it to activate (show its window) and ends; nothing of the later
// start has touched the user's data by then.
//
// Without a session bus (none, or one that cannot be reached) there is no
// handover: every start runs as if it were the first.
#include <functional>
#include <memory>
#include <string>

typedef struct _GApplication GApplication;

namespace vorlind::desktop {

class SingleInstance {
 public:
  enum class Role {
    First,       // the identifier is ours; later starts hand over to us
    HandedOver,  // another copy runs and has been asked to show its window
    NoBus,       // no session bus to meet on: start as usual
    NoAnswer,    // another copy holds the identifier but did not answer
  };

  // Registers `identifier` on the session bus; blocks until the role is known.
  explicit SingleInstance(const std::string& identifier);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }
  // Why the role is NoBus or NoAnswer.
  const std::string& detail() const { return detail_; }

  // As First: `handler` runs on the thread of the default main context (the
  // GTK main loop) each time a later start hands over. A handover that came
  // before the handler was set is passed on when it is set.
  void on_activate(std::function<void()> handler);

 private:
  static void activated(GApplication*, void* self);
  GApplication* application_ = nullptr;
  Role role_ = Role::NoBus;
  std::string detail_;
  std::function<void()> handler_;
  bool pending_ = false;
};

}  // namespace vorlind::desktop
