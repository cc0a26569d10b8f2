// A keyring that answers late, for a program under test: loaded with LD_PRELOAD, it makes libsecret's
// store that Ombrel calls (secret_service_store_sync) store the item at once, whatever the caller's cancellable says, and return
// only after OMBREL_TEST_LATE_STORE_SECONDS (5 when unset), as a keyring whose unlock prompt stays
// open while the user types the password. Every other call reaches the Secret Service.
//
// With OMBREL_TEST_LATE_STORE_MARKER set, that file is created once the item is stored: a test may
// kill the program while it waits for the answer.
//
// With OMBREL_TEST_STORE_ON_ANSWER set, the keyring instead stores the item only as it answers,
// after those seconds, and the call returns as soon as the caller cancels it, as GDBus drops its
// wait for a call it cancels: the item lands while the program counts the call as ended.
#include <libsecret/secret.h>

#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

struct LateStore {
  const SecretSchema* schema;
  GHashTable* attributes;
  gchar* collection;
  gchar* label;
  gchar* password;
  unsigned seconds;
};

static void* store_on_answer(void* data) {
  struct LateStore* store = data;
  sleep(store->seconds);
  secret_password_storev_sync(store->schema, store->attributes, store->collection, store->label, store->password,
                              NULL, NULL);
  g_hash_table_unref(store->attributes);
  g_free(store->collection);
  g_free(store->label);
  g_free(store->password);
  g_free(store);
  return NULL;
}

gboolean secret_service_store_sync(SecretService* service, const SecretSchema* schema, GHashTable* asked,
                                   const gchar* collection, const gchar* label, SecretValue* value,
                                   GCancellable* cancellable, GError** error) {
  (void)service;  // the store goes through libsecret's default service
  // A copy of the attributes: the caller's table points into its own strings.
  GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  GHashTableIter pairs;
  gpointer name = NULL;
  gpointer text = NULL;
  g_hash_table_iter_init(&pairs, asked);
  while (g_hash_table_iter_next(&pairs, &name, &text)) g_hash_table_insert(attributes, g_strdup(name), g_strdup(text));
  const gchar* password = secret_value_get_text(value);
  const char* seconds = getenv("OMBREL_TEST_LATE_STORE_SECONDS");
  const unsigned wait = seconds != NULL ? (unsigned)atoi(seconds) : 5u;

  if (getenv("OMBREL_TEST_STORE_ON_ANSWER") != NULL) {
    struct LateStore* store = g_new0(struct LateStore, 1);
    *store = (struct LateStore){schema, attributes, g_strdup(collection), g_strdup(label), g_strdup(password), wait};
    pthread_t thread;
    if (pthread_create(&thread, NULL, store_on_answer, store) == 0) pthread_detach(thread);
    while (cancellable == NULL || !g_cancellable_is_cancelled(cancellable)) usleep(10000);
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled");
    return FALSE;
  }

  const gboolean stored = secret_password_storev_sync(schema, attributes, collection, label, password, NULL, error);
  g_hash_table_unref(attributes);

  const char* marker = getenv("OMBREL_TEST_LATE_STORE_MARKER");
  if (marker != NULL) {
    const int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  sleep(wait);
  return stored;
}
