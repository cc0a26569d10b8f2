// A keyring that answers late, for a program under test: loaded with LD_PRELOAD, it makes libsecret's
// store that Ombrel calls store the item at once, whatever the caller's cancellable says, and return
// only after OMBREL_TEST_LATE_STORE_SECONDS (5 when unset), as a keyring whose unlock prompt stays
// open while the user types the password. Every other call reaches the Secret Service.
//
// With OMBREL_TEST_LATE_STORE_MARKER set, that file is created once the item is stored: a test may
// kill the program while it waits for the answer.
#include <libsecret/secret.h>

#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <unistd.h>

gboolean secret_password_store_sync(const SecretSchema* schema, const gchar* collection, const gchar* label,
                                    const gchar* password, GCancellable* cancellable, GError** error, ...) {
  (void)cancellable;
  // The attributes, as name and value pairs ending in NULL; Ombrel's are all strings.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  va_list pairs;
  va_start(pairs, error);
  for (const gchar* name = va_arg(pairs, const gchar*); name != NULL; name = va_arg(pairs, const gchar*)) {
    g_hash_table_insert(attributes, (gpointer)name, va_arg(pairs, gchar*));
  }
  va_end(pairs);
  const gboolean stored = secret_password_storev_sync(schema, attributes, collection, label, password, NULL, error);
  g_hash_table_unref(attributes);

  const char* marker = getenv("OMBREL_TEST_LATE_STORE_MARKER");
  if (marker != NULL) {
    const int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  const char* seconds = getenv("OMBREL_TEST_LATE_STORE_SECONDS");
  sleep(seconds != NULL ? (unsigned)atoi(seconds) : 5u);
  return stored;
}
