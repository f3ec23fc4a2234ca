// Outlet calls whose receivers may delete the object that sends.
//
// Pd runs a receiver inside the outlet call, and a receiver may do anything, deleting the sender
// included. A sender with more to do after such a call makes it through `sent`; the object's free
// method calls `Sending::ended`, which marks every call of that object still running, so that
// `sent` returns false and the sender touches nothing more of the object.
#pragma once

namespace kerf {

class Sending {
 public:
  // Enters a call of `owner`: calls nest when a receiver's answer sends again.
  explicit Sending(const void *owner) : owner_(owner), outer_(top_) { top_ = this; }
  Sending(const Sending &) = delete;
  Sending &operator=(const Sending &) = delete;

  // Leaves the call; true when `owner` still exists. Left by hand rather than by a destructor,
  // so that the plug-ins need no unwinding support from the C++ runtime.
  bool leave() {
    top_ = outer_;
    return alive_;
  }

  // From the free method of `owner`: its calls still running learn that it is gone.
  static void ended(const void *owner) {
    for (Sending *s = top_; s; s = s->outer_)
      if (s->owner_ == owner) s->alive_ = false;
  }

 private:
  const void *owner_;
  Sending *outer_;
  bool alive_ = true;
  static inline Sending *top_ = nullptr;  // the innermost call still running
};

// Runs `send` (one outlet call of `owner`); false when a receiver deleted `owner`.
template <typename Send>
bool sent(const void *owner, Send &&send) {
  Sending call(owner);
  send();
  return call.leave();
}

}  // namespace kerf
