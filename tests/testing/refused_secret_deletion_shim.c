// A Secret Service that keeps its items, for a program under test: loaded with LD_PRELOAD, it makes
// libsecret's deletion that Ombrel calls (one item by its D-Bus path) fail with a GError, as a
// keyring that refuses to delete answers. Every other call reaches the Secret Service. The error's
// text holds a line break and an escape sequence, as outside text may.
//
// With OMBREL_TEST_STALLED_DELETION_MARKER set, the deletion instead creates that file and does not
// return for a minute: a test kills the program while it waits for the keyring.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#define REFUSAL "The keyring refused to delete the item\n\x1b[2Jat once"

gboolean secret_service_delete_item_dbus_path_sync(SecretService* self, const gchar* item_path,
                                                   GCancellable* cancellable, GError** error) {
  (void)self;
  (void)item_path;
  (void)cancellable;
  const char* marker = getenv("OMBREL_TEST_STALLED_DELETION_MARKER");
  if (marker != NULL) {
    const int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    sleep(60);
  }
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, REFUSAL);
  return FALSE;
}
