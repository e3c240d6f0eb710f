/* SPDX-License-Identifier: MIT */
/* The C interface, compiled as C11:
 *
 *   c_api_test PLAIN PACKED
 *
 * where PACKED is what `vemto e PLAIN PACKED` wrote. */
#include <vemto.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(__cplusplus)
#error "this test must be compiled as C"
#endif

static int failures = 0;

static void check(int good, const char *what) {
  if (!good) {
    printf("FAILED: %s\n", what);
    ++failures;
  }
}

static unsigned char *read_file(const char *name, size_t *size) {
  FILE *file = fopen(name, "rb");
  if (file == NULL) return NULL;
  unsigned char *bytes = NULL;
  size_t used = 0, capacity = 0, got;
  do {
    if (used == capacity) {
      capacity = capacity ? capacity * 2 : 4096;
      unsigned char *grown = realloc(bytes, capacity);
      if (grown == NULL) break;
      bytes = grown;
    }
    got = fread(bytes + used, 1, capacity - used, file);
    used += got;
  } while (got > 0);
  fclose(file);
  *size = used;
  return bytes;
}

/* Every status has its own, fixed text; a value the header does not list
 * has the text of an unknown error. */
static void test_messages(void) {
  static const struct {
    vemto_status status;
    const char *text;
  } cases[] = {
      {VEMTO_OK, "OK"},
      {VEMTO_READ_ERROR, "Read Error"},
      {VEMTO_WRITE_ERROR, "Write Error"},
      {VEMTO_DAMAGED, "Damaged Packed File"},
      {VEMTO_INPUT_CHANGED, "Input Changed While Packing"},
      {VEMTO_TOO_LARGE, "Input Too Large"},
      {VEMTO_OUT_OF_MEMORY, "Out of Memory"},
      {VEMTO_TRAILING_DATA, "Trailing Data After Packed File"},
      {VEMTO_TEMPORARY_WRITE_ERROR, "Temporary Folder Write Error"},
      {VEMTO_OUTPUT_TOO_SMALL, "Output Buffer Too Small"},
      {VEMTO_INVALID_ARGUMENT, "Invalid Argument"},
      {VEMTO_UNKNOWN_ERROR, "Unknown Error"},
      {(vemto_status)42, "Unknown Error"},
      {(vemto_status)-1, "Unknown Error"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const char *text = vemto_status_message(cases[i].status);
    if (text == NULL || strcmp(text, cases[i].text) != 0) {
      printf("status %d: got \"%s\", expected \"%s\"\n", (int)cases[i].status, text ? text : "(null)",
             cases[i].text);
      check(0, "vemto_status_message");
    }
  }
}

static void test_version(void) {
  char expected[32];
  snprintf(expected, sizeof expected, "%d.%d.%d", VEMTO_VERSION_MAJOR, VEMTO_VERSION_MINOR,
           VEMTO_VERSION_PATCH);
  check(strcmp(VEMTO_VERSION_STRING, expected) == 0, "VEMTO_VERSION_STRING is major.minor.patch");
  check(strcmp(vemto_version_string(), VEMTO_VERSION_STRING) == 0,
        "the library's version is the header's");
}

/* Packs into a buffer of the bound: the bytes of `vemto e`; and expands them
 * back into a buffer of the announced size. */
static void test_round_trip(const unsigned char *plain, size_t plain_size, const unsigned char *expected,
                            size_t expected_size) {
  const uint64_t bound = vemto_packed_size_bound(plain_size);
  check(bound >= expected_size, "the bound holds the packed file");
  unsigned char *packed = malloc(bound);
  size_t packed_size = 12345;
  check(vemto_pack(plain, plain_size, packed, bound, &packed_size) == VEMTO_OK, "vemto_pack");
  check(packed_size == expected_size && memcmp(packed, expected, expected_size) == 0,
        "vemto_pack writes the bytes that vemto e writes");

  uint64_t announced = 0;
  check(vemto_plain_size_of(packed, packed_size, &announced) == VEMTO_OK && announced == plain_size,
        "vemto_plain_size_of reads the plain size");
  unsigned char *back = malloc(plain_size + 1);
  size_t back_size = 0;
  check(vemto_expand(packed, packed_size, back, plain_size, &back_size) == VEMTO_OK, "vemto_expand");
  check(back_size == plain_size && memcmp(back, plain, plain_size) == 0,
        "vemto_expand gives the plain bytes back");

  /* Too little room: refused, and the sizes say how much was written. */
  size_t short_size = 0;
  check(vemto_pack(plain, plain_size, packed, expected_size - 1, &short_size) == VEMTO_OUTPUT_TOO_SMALL,
        "vemto_pack into one byte too few is VEMTO_OUTPUT_TOO_SMALL");
  check(short_size == expected_size - 1, "vemto_pack fills the buffer it was given");
  if (plain_size > 0) {
    back[0] = (unsigned char)~plain[0];
    check(vemto_expand(packed, packed_size, back, plain_size - 1, &short_size) == VEMTO_OUTPUT_TOO_SMALL &&
              short_size == 0 && back[0] != plain[0],
          "vemto_expand into too small a buffer writes nothing");
  }

  /* Cut short: damaged. */
  if (packed_size > 8) {
    size_t kept = plain_size;
    check(vemto_expand(packed, 6, back, plain_size, &kept) == VEMTO_DAMAGED && kept < plain_size,
          "a cut packed file is VEMTO_DAMAGED, with fewer bytes than announced");
  }
  free(back);
  free(packed);
}

static void test_edges(void) {
  unsigned char packed[8];
  size_t size = 99;
  uint64_t announced = 99;
  check(vemto_pack(NULL, 0, packed, sizeof packed, &size) == VEMTO_OK && size == 4 &&
            memcmp(packed, "\0\0\0\0", 4) == 0,
        "no bytes pack to the four zero bytes of the header");
  check(vemto_expand(packed, 4, NULL, 0, &size) == VEMTO_OK && size == 0, "the bare header expands to nothing");
  check(vemto_packed_size_bound(0) == 4, "the bound of no bytes is the header");
  check(vemto_packed_size_bound(UINT64_C(1) << 32) == 0, "2^32 bytes have no bound");
  check(vemto_plain_size_of(packed, 3, &announced) == VEMTO_READ_ERROR && announced == 0,
        "less than a header is VEMTO_READ_ERROR");
  check(vemto_expand(packed, 3, packed, sizeof packed, &size) == VEMTO_READ_ERROR,
        "expanding less than a header is VEMTO_READ_ERROR");

  const unsigned char claims_bytes[4] = {5, 0, 0, 0};
  check(vemto_expand(claims_bytes, 4, packed, sizeof packed, &size) == VEMTO_DAMAGED && size == 0,
        "a header that announces bytes with no bits behind it is VEMTO_DAMAGED");

  check(vemto_pack(NULL, 1, packed, sizeof packed, &size) == VEMTO_INVALID_ARGUMENT,
        "NULL plain bytes with a size");
  check(vemto_pack("x", 1, NULL, 8, &size) == VEMTO_INVALID_ARGUMENT, "NULL output with a capacity");
  check(vemto_expand(NULL, 4, packed, sizeof packed, NULL) == VEMTO_INVALID_ARGUMENT,
        "NULL packed bytes with a size");
  check(vemto_plain_size_of(NULL, 4, &announced) == VEMTO_INVALID_ARGUMENT, "NULL header with a size");
  check(vemto_pack("x", 1, NULL, 0, NULL) == VEMTO_OUTPUT_TOO_SMALL, "packing into no room at all");
}

int main(int argc, char **argv) {
  if (argc != 3) {
    printf("usage: c_api_test PLAIN PACKED\n");
    return 2;
  }
  size_t plain_size = 0, packed_size = 0;
  unsigned char *plain = read_file(argv[1], &plain_size);
  unsigned char *packed = read_file(argv[2], &packed_size);
  if (plain == NULL || packed == NULL) {
    printf("cannot read %s or %s\n", argv[1], argv[2]);
    return 2;
  }
  test_messages();
  test_version();
  test_round_trip(plain, plain_size, packed, packed_size);
  test_edges();
  free(plain);
  free(packed);
  printf("%s\n", failures == 0 ? "all checks passed" : "some checks FAILED");
  return failures == 0 ? 0 : 1;
}
