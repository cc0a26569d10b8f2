// A keyring that restarts in the middle of a call, for a program under test: loaded with
// LD_PRELOAD, it runs the script OMBREL_TEST_RESTART_KEYRING names (which ends the keyring daemon
// and starts another, see restart_keyring.sh) once, at the first of Ombrel's calls that
// OMBREL_TEST_RESTART_IN names:
// - "deletion": before the first deletion of an item by its D-Bus path (after the search that found
//   the item), which then goes on as libsecret makes it;
// - "store": after the first store has stored its item, which then fails as a call does whose
//   daemon ended before it answered.
// Every other call reaches the Secret Service as it is.
#define _GNU_SOURCE
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

// True once, at the first call of `step` when it is the one named.
static gboolean restarts_at(const char* step) {
  static gsize done = 0;
  const char* named = getenv("OMBREL_TEST_RESTART_IN");
  if (named == NULL || strcmp(named, step) != 0 || !g_once_init_enter(&done)) return FALSE;
  const char* script = getenv("OMBREL_TEST_RESTART_KEYRING");
  if (script == NULL || system(script) != 0) g_printerr("restarting_keyring_shim: the keyring did not restart\n");
  g_once_init_leave(&done, 1);
  return TRUE;
}

typedef gboolean (*DeleteItem)(SecretService*, const gchar*, GCancellable*, GError**);

gboolean secret_service_delete_item_dbus_path_sync(SecretService* self, const gchar* item_path,
                                                   GCancellable* cancellable, GError** error) {
  restarts_at("deletion");
  const DeleteItem delete_item = (DeleteItem)dlsym(RTLD_NEXT, "secret_service_delete_item_dbus_path_sync");
  return delete_item(self, item_path, cancellable, error);
}

typedef gboolean (*StoreItem)(SecretService*, const SecretSchema*, GHashTable*, const gchar*, const gchar*,
                              SecretValue*, GCancellable*, GError**);

gboolean secret_service_store_sync(SecretService* service, const SecretSchema* schema, GHashTable* attributes,
                                   const gchar* collection, const gchar* label, SecretValue* value,
                                   GCancellable* cancellable, GError** error) {
  const StoreItem store = (StoreItem)dlsym(RTLD_NEXT, "secret_service_store_sync");
  const gboolean stored = store(service, schema, attributes, collection, label, value, cancellable, error);
  if (stored && restarts_at("store")) {
    g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY,
                        "Message recipient disconnected from message bus without replying");
    return FALSE;
  }
  return stored;
}
