/*
 * Runs work on the GLib main loop, repairs text to valid UTF-8 and boxes responders so that C
 * callbacks can carry them as a plain pointer.
 */
#include "shell/main_thread.hpp"

#include <glib.h>

namespace ombrel::shell {

using ResponderRef = std::shared_ptr<support::Responder>;

void on_main(std::function<void()> fn) {
  // On the heap because the call outlives on_main; the destroy notify deletes it when the source
  // goes.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string valid_utf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

gpointer HeldResponder::hold(ResponderRef responder) { return new ResponderRef(std::move(responder)); }

// Only borrows: the box remains until take() or release() frees it, one of them and once.
support::Responder& HeldResponder::of(gpointer data) { return **static_cast<ResponderRef*>(data); }

ResponderRef HeldResponder::take(gpointer data) {
  auto* held = static_cast<ResponderRef*>(data);
  ResponderRef responder = std::move(*held);
  delete held;
  return responder;
}

void HeldResponder::release(gpointer data, GClosure*) { delete static_cast<ResponderRef*>(data); }

}  // namespace ombrel::shell
