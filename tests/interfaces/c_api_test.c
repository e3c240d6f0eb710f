/* SPDX-License-Identifier: MIT */
/* The C interface, compiled as C11:
 *
 *   c_api_test PLAIN PACKED HEADER
 *
 * where PACKED is what `vemto e PLAIN PACKED` wrote and HEADER is the
 * vemto.h it is built against. */
#include <vemto.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(__cplusplus)
#error "this test must be compiled as C"
#endif

/* Tests the C interface against a reference pair of plain and packed bytes that main loads once
   and hands to most of the checks. The whole-buffer calls are compared with that pair directly.
   The streaming checks send the same bytes through handles in pieces, with stream driving the
   calls and append gathering their output. A failed check prints a line and raises the shared
   count but does not stop the run, and main turns the count into the exit status. */
static int failures = 0;

/* Returns even when the check fails, so a caller that cannot go on must stop by itself, as
   test_header_texts does when the header did not open. */
static void check(int good, const char *what) {
  if (!good) {
    printf("FAILED: %s\n", what);
    ++failures;
  }
}

/* Reads a whole file into a heap block that the caller frees. An empty file still gives a block,
   with size 0, so NULL means that the file did not open or that the first allocation failed. */
static unsigned char *read_file(const char *name, size_t *size) {
  FILE *file = fopen(name, "rb");
  if (file == NULL) return NULL;
  unsigned char *bytes = NULL;
  size_t used = 0, capacity = 0, got;
  do {
    /* The room doubles from 4096 whenever it is full. A file of exactly 4096 bytes therefore grows
       to 8192 before the read that returns 0 and ends the loop; a read with no room left would
       also return 0 and end it too early. */
    if (used == capacity) {
      capacity = capacity ? capacity * 2 : 4096;
      /* The result goes to its own pointer because a failed realloc leaves the old block
         allocated, and overwriting bytes with NULL would lose it. */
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
      {VEMTO_OUTPUT_EXISTS, "Output File Exists"},
      {VEMTO_SAME_FILE, "Output Is the Input"},
      {VEMTO_UNKNOWN_ERROR, "Unknown Error"},
      {(vemto_status)42, "Unknown Error"},
      {(vemto_status)-1, "Unknown Error"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const char *text = vemto_status_message(cases[i].status);
    /* The pointer is tested before strcmp so that a missing text counts as a failure instead of
       crashing the test. */
    if (text == NULL || strcmp(text, cases[i].text) != 0) {
      printf("status %d: got \"%s\", expected \"%s\"\n", (int)cases[i].status, text ? text : "(null)",
             cases[i].text);
      check(0, "vemto_status_message");
    }
  }
}

/* The header's comment on each status quotes the text the library gives it:
 * every line `VEMTO_NAME = number, /+ "Text"` of the enumeration. */
static void test_header_texts(const char *header_name) {
  FILE *header = fopen(header_name, "r");
  check(header != NULL, "the header opens");
  if (header == NULL) return;
  char line[512];
  int quoted = 0;
  while (fgets(line, sizeof line, header) != NULL) {
    int number = 0;
    char name[64];
    int used = 0;
    /* %n stores how many characters were read and does not count as a conversion, so a full match
       returns 2. The width of 63 leaves one byte of name for the terminating zero. Lines that do
       not have this form are passed over. */
    if (sscanf(line, " VEMTO_%63[A-Z_0-9] = %d%n", name, &number, &used) != 2) continue;
    const char *open = strstr(line + used, "/* \"");
    if (open == NULL) continue;
    /* Steps over the four characters just found (slash, star, space, quote), so open points at the
       first character of the text. */
    open += 4;
    const char *close = strchr(open, '"');
    if (close == NULL) continue;
    ++quoted;
    const char *text = vemto_status_message((vemto_status)number);
    /* The quoted text ends at a quote mark and not at a zero byte, hence the counted comparison.
       The lengths are compared too, because strncmp alone would accept a library text that only
       begins with the quoted words. */
    if (strlen(text) != (size_t)(close - open) || strncmp(text, open, (size_t)(close - open)) != 0) {
      printf("VEMTO_%s = %d: the header says \"%.*s\", the library \"%s\"\n", name, number,
             (int)(close - open), open, text);
      check(0, "the header's status texts are the library's");
    }
  }
  fclose(header);
  /* Keeps the test from passing on nothing: if the header's layout changed and no line matched,
     the loop would find no mismatch. 14 is the number of named statuses in the table of
     test_messages. */
  check(quoted >= 14, "the header quotes a text for each status");
}

/* Builds the version text from the three numbers and compares it with the header's string, then
   compares that string with the one the linked library returns. The second check catches a header
   and a library of different versions. */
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
  /* An arbitrary start value, so that a call that never stores the size is noticed by the
     comparison below. */
  size_t packed_size = 12345;
  check(vemto_pack(plain, plain_size, packed, bound, &packed_size) == VEMTO_OK, "vemto_pack");
  /* The sizes are compared first, so memcmp runs only when both buffers hold expected_size bytes. */
  check(packed_size == expected_size && memcmp(packed, expected, expected_size) == 0,
        "vemto_pack writes the bytes that vemto e writes");

  uint64_t announced = 0;
  check(vemto_plain_size_of(packed, packed_size, &announced) == VEMTO_OK && announced == plain_size,
        "vemto_plain_size_of reads the plain size");
  /* The extra byte keeps the request above zero for an empty plain file, since malloc(0) may
     return NULL. */
  unsigned char *back = malloc(plain_size + 1);
  size_t back_size = 0;
  check(vemto_expand(packed, packed_size, back, plain_size, &back_size) == VEMTO_OK, "vemto_expand");
  check(back_size == plain_size && memcmp(back, plain, plain_size) == 0,
        "vemto_expand gives the plain bytes back");

  /* Too little room: refused, and the sizes say how much was written. */
  size_t short_size = 0;
  /* This packs over the buffer that the later calls read again. They rely on the short run writing
     the same leading bytes as the full one, with the last byte still there from the first run. */
  check(vemto_pack(plain, plain_size, packed, expected_size - 1, &short_size) == VEMTO_OUTPUT_TOO_SMALL,
        "vemto_pack into one byte too few is VEMTO_OUTPUT_TOO_SMALL");
  check(short_size == expected_size - 1, "vemto_pack fills the buffer it was given");
  /* An empty input is left out because plain_size - 1 would wrap round to the largest size_t, and
     there would be no plain[0] to compare with. */
  if (plain_size > 0) {
    /* Sets the first byte to the complement of the right one, for example 0x9E where the plain
       byte is 0x61. If the refused call wrote the true byte, the two would be equal and the check
       would fail. */
    back[0] = (unsigned char)~plain[0];
    check(vemto_expand(packed, packed_size, back, plain_size - 1, &short_size) == VEMTO_OUTPUT_TOO_SMALL &&
              short_size == 0 && back[0] != plain[0],
          "vemto_expand into too small a buffer writes nothing");
  }

  /* One byte more after a whole packed file: trailing data, with every
   * plain byte expanded. */
  unsigned char *followed = malloc(packed_size + 1);
  /* A copy is needed here because the byte goes behind the packed data, and packed may be filled
     to its end. */
  memcpy(followed, packed, packed_size);
  followed[packed_size] = 0;
  back_size = 0;
  check(vemto_expand(followed, packed_size + 1, back, plain_size, &back_size) == VEMTO_TRAILING_DATA,
        "a byte after the packed file is VEMTO_TRAILING_DATA");
  check(back_size == plain_size && memcmp(back, plain, plain_size) == 0,
        "the plain bytes in front of trailing data are all expanded");
  free(followed);

  /* Cut short: damaged. */
  if (packed_size > 8) {
    /* Starts at the full size, so the check for fewer bytes fails if the call does not store a
       count. */
    size_t kept = plain_size;
    /* Six bytes keep the four-byte header whole and cut into what follows it. With fewer than four
       the answer would be VEMTO_READ_ERROR, as test_edges shows. */
    check(vemto_expand(packed, 6, back, plain_size, &kept) == VEMTO_DAMAGED && kept < plain_size,
          "a cut packed file is VEMTO_DAMAGED, with fewer bytes than announced");
  }
  free(back);
  free(packed);
}

/* Covers the smallest inputs and the argument checks. The order matters at the start: the four
   zero bytes written by the first pack are the input of the next expand and of the calls that are
   given only three bytes. */
static void test_edges(void) {
  unsigned char packed[8];
  size_t size = 99;
  uint64_t announced = 99;
  check(vemto_pack(NULL, 0, packed, sizeof packed, &size) == VEMTO_OK && size == 4 &&
            memcmp(packed, "\0\0\0\0", 4) == 0,
        "no bytes pack to the four zero bytes of the header");
  check(vemto_expand(packed, 4, NULL, 0, &size) == VEMTO_OK && size == 0, "the bare header expands to nothing");
  check(vemto_packed_size_bound(0) == 4, "the bound of no bytes is the header");
  /* 2^32 is the first size past what the four-byte header can hold. The answer 0 cannot be
     mistaken for a real bound, as even empty input has a bound of 4. */
  check(vemto_packed_size_bound(UINT64_C(1) << 32) == 0, "2^32 bytes have no bound");
  /* announced starts at 99, so finding 0 shows that the failed call cleared it. */
  check(vemto_plain_size_of(packed, 3, &announced) == VEMTO_READ_ERROR && announced == 0,
        "less than a header is VEMTO_READ_ERROR");
  check(vemto_expand(packed, 3, packed, sizeof packed, &size) == VEMTO_READ_ERROR,
        "expanding less than a header is VEMTO_READ_ERROR");

  const unsigned char claims_bytes[4] = {5, 0, 0, 0};
  check(vemto_expand(claims_bytes, 4, packed, sizeof packed, &size) == VEMTO_DAMAGED && size == 0,
        "a header that announces bytes with no bits behind it is VEMTO_DAMAGED");

  /* A NULL input is refused only when it comes with a size: the first check in this function
     passes NULL with size 0 and gets VEMTO_OK. */
  check(vemto_pack(NULL, 1, packed, sizeof packed, &size) == VEMTO_INVALID_ARGUMENT,
        "NULL plain bytes with a size");
  check(vemto_pack("x", 1, NULL, 8, &size) == VEMTO_INVALID_ARGUMENT, "NULL output with a capacity");
  check(vemto_expand(NULL, 4, packed, sizeof packed, NULL) == VEMTO_INVALID_ARGUMENT,
        "NULL packed bytes with a size");
  check(vemto_plain_size_of(NULL, 4, &announced) == VEMTO_INVALID_ARGUMENT, "NULL header with a size");
  /* NULL with a capacity of 0 is a valid, empty output, so the complaint is about room and not
     about the argument. The pointer for the packed size may be NULL as well. */
  check(vemto_pack("x", 1, NULL, 0, NULL) == VEMTO_OUTPUT_TOO_SMALL, "packing into no room at all");
}

/* The options struct as callers of other versions fill it: NULL, an older,
 * shorter one (its threads field unread) and thread counts pack to the same
 * bytes; a newer, longer one, or one too short to hold its size, is refused
 * before anything is written. */
static void *one_sided_allocate(void *context, size_t size) {
  (void)context;
  /* The options that carry this function have no release function and must be refused, so no
     packing is expected to draw memory from it. */
  return malloc(size);
}

static void test_options(const unsigned char *plain, size_t plain_size, const unsigned char *expected,
                         size_t expected_size) {
  /* Puts a field behind the known options to play a struct from a later version. known is the
     first member, so its address is also that of the whole struct. */
  struct newer {
    vemto_options known;
    uint64_t unknown;
  } newer;
  memset(&newer, 0, sizeof newer);
  newer.known.struct_size = sizeof newer;
  vemto_options older, three, automatic, tiny, one_sided;
  memset(&older, 0, sizeof older);
  /* The declared size ends where threads begins, so the 77 set below lies outside what the struct
     claims to hold and must have no effect. */
  older.struct_size = offsetof(vemto_options, threads);
  older.threads = 77;
  /* Copying older hands its zeroed fields to the others. The assignments below must follow this
     line, or the copy would overwrite them. */
  three = automatic = tiny = one_sided = older;
  three.struct_size = automatic.struct_size = one_sided.struct_size = sizeof(vemto_options);
  three.threads = 3;
  automatic.threads = VEMTO_THREADS_AUTOMATIC;
  tiny.struct_size = sizeof(size_t) - 1;
  one_sided.allocate = one_sided_allocate;
  const struct {
    const vemto_options *options;
    vemto_status status;
    const char *what;
  } cases[] = {
      {NULL, VEMTO_OK, "NULL options"},
      {&older, VEMTO_OK, "an older, shorter struct"},
      {&three, VEMTO_OK, "three threads"},
      {&automatic, VEMTO_OK, "VEMTO_THREADS_AUTOMATIC"},
      {&newer.known, VEMTO_INVALID_ARGUMENT, "a struct longer than the library knows"},
      {&tiny, VEMTO_INVALID_ARGUMENT, "a struct too short for its size"},
      {&one_sided, VEMTO_INVALID_ARGUMENT, "an allocate function without a release function"},
  };
  const uint64_t bound = vemto_packed_size_bound(plain_size);
  unsigned char *packed = malloc(bound);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    size_t packed_size = 99;
    /* A marker that a refused call must leave in place. It is set again for each case because a
       successful run before it fills the buffer with packed bytes. */
    packed[0] = 0xAB;
    const vemto_status status =
        vemto_pack_with_options(plain, plain_size, packed, bound, &packed_size, cases[i].options);
    if (cases[i].status == VEMTO_OK) {
      check(status == VEMTO_OK && packed_size == expected_size && memcmp(packed, expected, expected_size) == 0,
            cases[i].what);
    } else {
      /* A refused call still stores a size: packed_size goes in as 99 and must come out as 0. */
      check(status == cases[i].status && packed_size == 0 && packed[0] == 0xAB, cases[i].what);
    }
  }
  free(packed);
}

/* Progress as a test sees it: how many calls, the last count, the total. */
struct progress_seen {
  int calls;
  uint64_t last;
  uint64_t total;
};

/* Checks on each call that the count is above the last one. The first call is exempt because there
   is nothing to compare it with, so whoever uses the struct for a second run must set calls and
   last back to 0. */
static void count_progress(void *context, uint64_t done, uint64_t total) {
  struct progress_seen *seen = context;
  if (done <= seen->last && seen->calls > 0) check(0, "progress counts rise");
  ++seen->calls;
  seen->last = done;
  seen->total = total;
}

/* Appends `size` bytes to a growing buffer. */
struct bytes {
  /* Owned by whoever declares the struct, and released with free(). It starts as NULL with both
     sizes 0; setting only size back to 0 empties the buffer and keeps the block for the next run. */
  unsigned char *data;
  size_t size, capacity;
};

static void append(struct bytes *to, const unsigned char *data, size_t size) {
  if (to->size + size > to->capacity) {
    /* Takes twice the space needed plus 64, so that many tiny appends cause few reallocations. A
       first append of 5 bytes gives a capacity of 74. */
    to->capacity = (to->size + size) * 2 + 64;
    to->data = realloc(to->data, to->capacity);
  }
  /* With nothing to add to a fresh buffer, data is still NULL, and memcpy must not be given NULL
     even for a size of 0. */
  if (size > 0) memcpy(to->data + to->size, data, size);
  to->size += size;
}

/* Runs a packer (when `packer` is not NULL) or an expander over `input`,
 * fed in pieces of `piece` bytes into output room of `room` bytes (at most
 * 64); returns the status of the run, the output in *out. */
static vemto_status stream(vemto_packer *packer, vemto_expander *expander, const unsigned char *input,
                           size_t input_size, size_t piece, size_t room, struct bytes *out) {
  unsigned char buffer[64];
  vemto_status status = VEMTO_OK;
  size_t at = 0;
  while (at < input_size && status == VEMTO_OK) {
    /* The last piece may be shorter: 10 bytes in pieces of 7 are offered as 7 and then 3, if each
       call takes all it is offered. */
    const size_t size = input_size - at < piece ? input_size - at : piece;
    size_t consumed = 0, produced = 0;
    status = packer ? vemto_packer_feed(packer, input + at, size, &consumed, buffer, room, &produced)
                    : vemto_expander_feed(expander, input + at, size, &consumed, buffer, room, &produced);
    /* Appended before the status is looked at, so the bytes that a failing call still produced are
       kept for comparison. */
    append(out, buffer, produced);
    /* Moves on by what was taken, not by what was offered. A call short of output room may take
       only part of the piece, and the rest is offered again. */
    at += consumed;
  }
  if (status != VEMTO_OK) return status;
  /* VEMTO_OUTPUT_TOO_SMALL is no failure here but means that more output is waiting, so finish is
     called again with the buffer emptied. Any other status ends the run. Finish is called at least
     once, even for empty input, where the loop above does not run. */
  do {
    size_t produced = 0;
    status = packer ? vemto_packer_finish(packer, buffer, room, &produced)
                    : vemto_expander_finish(expander, buffer, room, &produced);
    append(out, buffer, produced);
  } while (status == VEMTO_OUTPUT_TOO_SMALL);
  return status;
}

/* The streaming handles give the bytes of vemto_pack() and vemto_expand(),
 * however the input is cut and however little room each call has. */
static void test_streaming(const unsigned char *plain, size_t plain_size, const unsigned char *packed,
                           size_t packed_size) {
  /* Each pair is the piece size and the output room. The room must not exceed the 64 bytes of the
     buffer in stream; the last piece size, 1048576, offers a smaller input all at once. */
  static const size_t pieces[][2] = {{1, 1}, {7, 3}, {1000, 64}, {1 << 20, 64}};
  for (size_t i = 0; i < sizeof pieces / sizeof pieces[0]; ++i) {
    struct progress_seen seen = {0, 0, 0};
    vemto_packer *packer = vemto_packer_new(plain_size, count_progress, &seen);
    check(packer != NULL, "vemto_packer_new");
    struct bytes out = {NULL, 0, 0};
    check(stream(packer, NULL, plain, plain_size, pieces[i][0], pieces[i][1], &out) == VEMTO_OK,
          "a packer fed in pieces ends with VEMTO_OK");
    check(out.size == packed_size && memcmp(out.data, packed, packed_size) == 0,
          "a packer fed in pieces writes the bytes that vemto e writes");
    /* The division rounds up, so a last, partial block counts as well: 1024 bytes give 1 call,
       1025 give 2, and empty input gives none. */
    check(seen.calls == (int)((plain_size + 1023) / 1024) && seen.total == plain_size && seen.last <= plain_size,
          "a packer reports progress once for each 1024 bytes");
    /* Starts at 99 so that a stored 0 can be told from a count left alone. */
    size_t produced = 99;
    check(vemto_packer_finish(packer, out.data, out.capacity, &produced) == VEMTO_OK && produced == 0,
          "a finished packer gives nothing more");
    vemto_packer_free(packer);

    /* The expander counts from the beginning again. With the packer's last count left in place,
       its first report would look like a step back. */
    seen.calls = 0;
    seen.last = 0;
    vemto_expander *expander = vemto_expander_new(count_progress, &seen);
    check(expander != NULL, "vemto_expander_new");
    /* Empties the buffer but keeps its block, which the expander's output then reuses. */
    out.size = 0;
    check(stream(NULL, expander, packed, packed_size, pieces[i][0], pieces[i][1], &out) == VEMTO_OK,
          "an expander fed in pieces ends with VEMTO_OK");
    check(out.size == plain_size && memcmp(out.data, plain, plain_size) == 0,
          "an expander fed in pieces gives the plain bytes");
    check(seen.calls == (int)((plain_size + 1023) / 1024) && seen.total == plain_size,
          "an expander reports progress once for each 1024 bytes");
    vemto_expander_free(expander);
    free(out.data);
  }
}

/* Cut, lengthened and mis-declared inputs: the statuses of the whole-buffer
 * calls, the bytes before the damage, and a failure that stays. */
static void test_streaming_failures(const unsigned char *plain, size_t plain_size, const unsigned char *packed,
                                    size_t packed_size) {
  /* Half of 8 or more bytes is at least the four-byte header, so the cut file below counts as
     damaged and not as a read error. It also leaves out empty input, whose packed form is 4 bytes,
     so plain_size - 1 further down cannot wrap. */
  if (packed_size < 8) return;
  unsigned char *whole = malloc(plain_size + 1);
  size_t whole_size = 0;
  /* What the whole-buffer call keeps from the cut file is the reference for the streaming run
     below. */
  const vemto_status cut_status = vemto_expand(packed, packed_size / 2, whole, plain_size, &whole_size);
  check(cut_status == VEMTO_DAMAGED, "half a packed file is damaged");
  struct bytes out = {NULL, 0, 0};
  vemto_expander *expander = vemto_expander_new(NULL, NULL);
  check(stream(NULL, expander, packed, packed_size / 2, 1, 5, &out) == VEMTO_DAMAGED,
        "an expander fed half a packed file byte by byte ends with VEMTO_DAMAGED");
  check(out.size == whole_size && memcmp(out.data, whole, whole_size) == 0,
        "and gives the bytes that vemto_expand keeps");
  /* Both start at 1 so that the zeros expected from the failed handle must have been stored by the
     call. */
  size_t consumed = 1, produced = 1;
  check(vemto_expander_feed(expander, packed, 4, &consumed, out.data, out.capacity, &produced) == VEMTO_DAMAGED &&
            consumed == 0 && produced == 0,
        "a failed expander stays failed and takes nothing");
  vemto_expander_free(expander);

  unsigned char *longer = malloc(packed_size + 1);
  memcpy(longer, packed, packed_size);
  longer[packed_size] = 0;
  expander = vemto_expander_new(NULL, NULL);
  out.size = 0;
  check(stream(NULL, expander, longer, packed_size + 1, 3, 64, &out) == VEMTO_TRAILING_DATA,
        "a byte after the packed file is VEMTO_TRAILING_DATA");
  check(out.size == plain_size && memcmp(out.data, plain, plain_size) == 0,
        "after all of the plain bytes");
  /* Must be asked before the handle is freed. The trailing byte was fed too, but it does not count
     towards the packed size. */
  check(vemto_expander_packed_size(expander) == packed_size,
        "and the expander tells exactly where the packed file ended");
  vemto_expander_free(expander);
  free(longer);
  expander = vemto_expander_new(NULL, NULL);
  out.size = 0;
  check(stream(NULL, expander, packed, packed_size, 7, 64, &out) == VEMTO_OK &&
            vemto_expander_packed_size(expander) == packed_size,
        "a whole packed file: the packed size is the file's");
  vemto_expander_free(expander);
  check(vemto_expander_packed_size(NULL) == 0, "no expander, no packed size");

  /* One byte less and one byte more than is really fed. The missing byte can only show at finish,
     because until then more input could still come. */
  const uint64_t declared[] = {plain_size - 1, plain_size + 1};
  for (size_t i = 0; i < 2; ++i) {
    /* Keeps the output of the run with 64 bytes of room, as the reference for the run with one
       byte of room. */
    struct bytes roomy = {NULL, 0, 0};
    vemto_packer *packer = vemto_packer_new(declared[i], NULL, NULL);
    check(stream(packer, NULL, plain, plain_size, 100, 64, &roomy) == VEMTO_INPUT_CHANGED,
          "a packer fed more or fewer bytes than declared is VEMTO_INPUT_CHANGED");
    vemto_packer_free(packer);
    /* The same bytes before the failure into one byte of room, and none after it. */
    packer = vemto_packer_new(declared[i], NULL, NULL);
    out.size = 0;
    check(stream(packer, NULL, plain, plain_size, 100, 1, &out) == VEMTO_INPUT_CHANGED,
          "a packer fed more or fewer bytes than declared, into little room, is VEMTO_INPUT_CHANGED");
    check(out.size == roomy.size && memcmp(out.data, roomy.data, roomy.size) == 0,
          "with the bytes it gives into more room");
    size_t left = 1;
    check(vemto_packer_feed(packer, plain, 1, &consumed, out.data, out.capacity, &left) == VEMTO_INPUT_CHANGED &&
              consumed == 0 && left == 0,
          "and nothing follows the failure");
    vemto_packer_free(packer);
    free(roomy.data);
  }
  /* The size over the limit is reported as a status by the handle's calls, here by finish without
     any feed before it. */
  vemto_packer *huge = vemto_packer_new(UINT64_C(1) << 32, NULL, NULL);
  produced = 1;
  check(vemto_packer_finish(huge, out.data, out.capacity, &produced) == VEMTO_TOO_LARGE && produced == 0,
        "a packer for 2^32 bytes is VEMTO_TOO_LARGE and writes nothing");
  vemto_packer_free(huge);

  /* The pointers for the consumed and produced counts are NULL as well, so these calls also check
     that a refusal does not write through them. */
  check(vemto_expander_feed(NULL, packed, 1, NULL, NULL, 0, NULL) == VEMTO_INVALID_ARGUMENT,
        "a NULL handle");
  expander = vemto_expander_new(NULL, NULL);
  check(vemto_expander_feed(expander, NULL, 1, NULL, NULL, 0, NULL) == VEMTO_INVALID_ARGUMENT,
        "NULL input with a size");
  check(vemto_expander_finish(expander, NULL, 1, NULL) == VEMTO_INVALID_ARGUMENT, "NULL output with a capacity");
  vemto_expander_free(expander);
  /* Freeing NULL must do nothing, as with free(). */
  vemto_expander_free(NULL);
  vemto_packer_free(NULL);
  free(out.data);
  free(whole);
}

/* A packed file that ends with a long match, then one byte more, expanded
 * into one or two bytes of room: the end check finds the trailing byte
 * while bytes of the match still wait, and they all come before the
 * failure does (as they come from vemto_expand). */
static void test_failure_after_the_last_bytes(void) {
  /* 25 rounds of an eight-letter text, so everything after the first eight bytes repeats what
     stands eight bytes earlier. */
  unsigned char plain[200];
  for (size_t i = 0; i < sizeof plain; ++i) plain[i] = (unsigned char)"abcdefgh"[i % 8];
  unsigned char packed[256];
  size_t packed_size = 0;
  /* One byte less than the buffer holds is offered, so the trailing byte added below always has a
     place: even 255 packed bytes leave index 255 free. */
  check(vemto_pack(plain, sizeof plain, packed, sizeof packed - 1, &packed_size) == VEMTO_OK, "a repeated text packs");
  packed[packed_size++] = 0;
  for (size_t room = 1; room <= 2; ++room) {
    vemto_expander *expander = vemto_expander_new(NULL, NULL);
    struct bytes out = {NULL, 0, 0};
    /* A piece of 1000 is more than the buffer's 256 bytes, so the first feed already offers the
       whole input with the trailing byte, while the room lets out only one or two bytes a call. */
    check(stream(NULL, expander, packed, packed_size, 1000, room, &out) == VEMTO_TRAILING_DATA,
          "a byte after the packed file, into little room, is VEMTO_TRAILING_DATA");
    check(out.size == sizeof plain && memcmp(out.data, plain, sizeof plain) == 0,
          "after all of the plain bytes, however little room each call has");
    size_t produced = 1;
    unsigned char more[64];
    check(vemto_expander_finish(expander, more, sizeof more, &produced) == VEMTO_TRAILING_DATA && produced == 0,
          "and nothing follows the failure");
    vemto_expander_free(expander);
    free(out.data);
  }
}

int main(int argc, char **argv) {
  /* Wrong arguments or unreadable files end with status 2, which keeps them apart from failed
     checks, which end with 1. */
  if (argc != 4) {
    printf("usage: c_api_test PLAIN PACKED HEADER\n");
    return 2;
  }
  size_t plain_size = 0, packed_size = 0;
  unsigned char *plain = read_file(argv[1], &plain_size);
  unsigned char *packed = read_file(argv[2], &packed_size);
  /* An empty plain file passes this test, because read_file gives it a block with size 0. */
  if (plain == NULL || packed == NULL) {
    printf("cannot read %s or %s\n", argv[1], argv[2]);
    return 2;
  }
  test_messages();
  test_header_texts(argv[3]);
  test_version();
  test_round_trip(plain, plain_size, packed, packed_size);
  test_edges();
  test_options(plain, plain_size, packed, packed_size);
  test_streaming(plain, plain_size, packed, packed_size);
  test_streaming_failures(plain, plain_size, packed, packed_size);
  test_failure_after_the_last_bytes();
  free(plain);
  free(packed);
  printf("%s\n", failures == 0 ? "all checks passed" : "some checks FAILED");
  return failures == 0 ? 0 : 1;
}
