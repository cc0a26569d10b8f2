// A program under test stopped at any of the steps that leave something behind, or refused its
// stores: loaded with LD_PRELOAD, it counts the points before and after each rename (an atomic
// write of preferences.json or keyring-items.json landing), each store of a secret in the keyring
// and each deletion of an item, in the order the process reaches them. With
// OMBREL_TEST_KILL_AT_STEP=N the process kills itself with SIGKILL at the Nth of those points (1:
// before the first), as a crash or a power cut there would end it; a process that reaches fewer
// points runs to its end. With OMBREL_TEST_REFUSE_STORE set, every store of a secret is refused at
// once instead, as a keyring that declines it answers. Every other call is made as it is.
#define _GNU_SOURCE
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <dlfcn.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <unistd.h>

static atomic_int points = 0;

static void step_point(void) {
  const char* at = getenv("OMBREL_TEST_KILL_AT_STEP");
  if (at != NULL && atomic_fetch_add(&points, 1) + 1 == atoi(at)) kill(getpid(), SIGKILL);
}

typedef int (*RenameAt)(int, const char*, int, const char*);

int renameat(int from_at, const char* from, int to_at, const char* to) {
  static RenameAt real = NULL;
  if (real == NULL) real = (RenameAt)dlsym(RTLD_NEXT, "renameat");
  step_point();
  const int renamed = real(from_at, from, to_at, to);
  step_point();
  return renamed;
}

gboolean secret_password_store_sync(const SecretSchema* schema, const gchar* collection, const gchar* label,
                                    const gchar* password, GCancellable* cancellable, GError** error, ...) {
  if (getenv("OMBREL_TEST_REFUSE_STORE") != NULL) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "The keyring declined to store the secret");
    return FALSE;
  }
  // The attributes, as name and value pairs ending in NULL; Ombrel's are all strings.
  GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  va_list pairs;
  va_start(pairs, error);
  for (const gchar* name = va_arg(pairs, const gchar*); name != NULL; name = va_arg(pairs, const gchar*)) {
    g_hash_table_insert(attributes, g_strdup(name), g_strdup(va_arg(pairs, gchar*)));
  }
  va_end(pairs);
  step_point();
  const gboolean stored =
      secret_password_storev_sync(schema, attributes, collection, label, password, cancellable, error);
  g_hash_table_unref(attributes);
  step_point();
  return stored;
}

typedef gboolean (*DeleteItem)(SecretService*, const gchar*, GCancellable*, GError**);

gboolean secret_service_delete_item_dbus_path_sync(SecretService* self, const gchar* item_path,
                                                   GCancellable* cancellable, GError** error) {
  static DeleteItem real = NULL;
  if (real == NULL) real = (DeleteItem)dlsym(RTLD_NEXT, "secret_service_delete_item_dbus_path_sync");
  step_point();
  const gboolean deleted = real(self, item_path, cancellable, error);
  step_point();
  return deleted;
}
