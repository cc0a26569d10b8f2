// A keyring that restarts in the middle of a deletion, for a program under test: loaded with
// LD_PRELOAD, it makes the first deletion of an item by its D-Bus path that Ombrel calls (after the
// search that found the item) run the script OMBREL_TEST_RESTART_KEYRING names first, which ends
// the keyring daemon and starts another (see restart_keyring.sh); the deletion then goes on as
// libsecret makes it. Every other call reaches the Secret Service as it is.
#define _GNU_SOURCE
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <dlfcn.h>
#include <stdlib.h>

typedef gboolean (*DeleteItem)(SecretService*, const gchar*, GCancellable*, GError**);

gboolean secret_service_delete_item_dbus_path_sync(SecretService* self, const gchar* item_path,
                                                   GCancellable* cancellable, GError** error) {
  static gsize restarted = 0;
  if (g_once_init_enter(&restarted)) {
    const char* script = getenv("OMBREL_TEST_RESTART_KEYRING");
    if (script == NULL || system(script) != 0) g_printerr("restarting_keyring_shim: the keyring did not restart\n");
    g_once_init_leave(&restarted, 1);
  }
  const DeleteItem delete_item = (DeleteItem)dlsym(RTLD_NEXT, "secret_service_delete_item_dbus_path_sync");
  return delete_item(self, item_path, cancellable, error);
}
