/* SPDX-License-Identifier: MIT */
/* Packs a buffer with the vemto C interface and expands it again, whole and
 * then through a streaming expander fed 10 bytes at a time. */
#include <vemto.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
  const char text[] = "to be, or not to be: to be packed, or not to be packed";
  const size_t plain_size = sizeof text - 1;

  /* One buffer of the bound always holds the packed file. */
  const uint64_t bound = vemto_packed_size_bound(plain_size);
  unsigned char *packed = malloc(bound);
  size_t packed_size = 0;
  vemto_status status = vemto_pack(text, plain_size, packed, bound, &packed_size);
  if (status != VEMTO_OK) {
    printf("pack failed: %s\n", vemto_status_message(status));
    return 1;
  }

  /* The header tells how large the plain bytes are. */
  uint64_t announced = 0;
  status = vemto_plain_size_of(packed, packed_size, &announced);
  char *back = malloc(announced + 1);
  size_t back_size = 0;
  if (status == VEMTO_OK) status = vemto_expand(packed, packed_size, back, announced, &back_size);
  if (status != VEMTO_OK) {
    printf("expand failed: %s\n", vemto_status_message(status)); /* e.g. "Damaged Packed File" */
    return 1;
  }
  if (back_size != plain_size || memcmp(back, text, plain_size) != 0) {
    puts("expanded bytes differ from the plain bytes");
    return 1;
  }

  /* The same in pieces, into a small buffer, as packed bytes arrive. */
  vemto_expander *expander = vemto_expander_new(NULL, NULL);
  if (expander == NULL) return 1;
  unsigned char room[16];
  size_t streamed = 0, at = 0, consumed = 0, produced = 0;
  while (status == VEMTO_OK && at < packed_size) {
    const size_t piece = packed_size - at < 10 ? packed_size - at : 10;
    status = vemto_expander_feed(expander, packed + at, piece, &consumed, room, sizeof room, &produced);
    memcpy(back + streamed, room, produced); /* at most the announced size in all */
    streamed += produced;
    at += consumed;
  }
  do { /* no more input: finish, again while it has more to give */
    if (status == VEMTO_OK || status == VEMTO_OUTPUT_TOO_SMALL) {
      status = vemto_expander_finish(expander, room, sizeof room, &produced);
      memcpy(back + streamed, room, produced);
      streamed += produced;
    }
  } while (status == VEMTO_OUTPUT_TOO_SMALL);
  vemto_expander_free(expander);
  if (status != VEMTO_OK || streamed != plain_size || memcmp(back, text, plain_size) != 0) {
    printf("streaming expand failed: %s\n", vemto_status_message(status));
    return 1;
  }

  printf("%zu bytes packed into %zu and expanded unchanged, twice (libvemto %s)\n", plain_size, packed_size,
         vemto_version_string());
  free(back);
  free(packed);
  return 0;
}
