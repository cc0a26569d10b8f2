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
#include <stdarg.h>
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

gboolean secret_password_store_sync(const SecretSchema* schema, const gchar* collection, const gchar* label,
                                    const gchar* password, GCancellable* cancellable, GError** error, ...) {
  // The attributes, as name and value pairs ending in NULL; Ombrel's are all strings.
  GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  va_list pairs;
  va_start(pairs, error);
  for (const gchar* name = va_arg(pairs, const gchar*); name != NULL; name = va_arg(pairs, const gchar*)) {
    g_hash_table_insert(attributes, g_strdup(name), g_strdup(va_arg(pairs, gchar*)));
  }
  va_end(pairs);
  gboolean stored = secret_password_storev_sync(schema, attributes, collection, label, password, cancellable, error);
  g_hash_table_unref(attributes);
  if (stored && restarts_at("store")) {
    g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY,
                        "Message recipient disconnected from message bus without replying");
    return FALSE;
  }
  return stored;
}
