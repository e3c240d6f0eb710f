/* SPDX-License-Identifier: MIT */
/* The file calls of the C interface, on real files in a scratch folder:
 *
 *   c_api_files_test PLAIN PACKED
 *
 * where PACKED is what `vemto e PLAIN PACKED` wrote. Each check names what
 * it guards. */
#define _GNU_SOURCE
#include <vemto.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Failed checks are counted rather than ending the run, so one broken case does not hide the later
   ones. main() turns a count above 0 into exit status 1. */
static int failures = 0;

/* The message goes to standard output, so a test that redirects descriptor 1 has to put it back
   before calling this. */
static void check(int good, const char *what) {
  if (!good) {
    printf("FAILED: %s\n", what);
    ++failures;
  }
}

/* Holds the mkdtemp() template and then the folder's real name. in_scratch() is of use once main()
   has filled it. */
static char scratch[64];

/* Hands out eight static buffers in turn, so several paths can stand in one call and none needs
   freeing. A returned path is overwritten by the eighth call after it: a pointer kept longer, as
   in test_removes_only_its_own(), must be done with before then. */
static const char *in_scratch(const char *name) {
  static char paths[8][128];
  static int next = 0;
  char *path = paths[next++ % 8];
  snprintf(path, 128, "%s/%s", scratch, name);
  return path;
}

/* Reads at most 1 MiB (1 << 20 bytes) in one go, so the two input files and whatever is compared
   with them must fit in that. The caller frees the buffer. A file that cannot be opened gives NULL
   and size 0. */
static unsigned char *read_all(const char *name, size_t *size) {
  *size = 0;
  FILE *file = fopen(name, "rb");
  if (file == NULL) return NULL;
  unsigned char *bytes = malloc(1 << 20);
  *size = fread(bytes, 1, 1 << 20, file);
  fclose(file);
  return bytes;
}

/* Prepares a test's files. A failure here ends the program with status 2, apart from the status 1
   of failed checks, because the checks that follow would mean nothing. */
static void write_all(const char *name, const void *bytes, size_t size) {
  FILE *file = fopen(name, "wb");
  /* fclose() is checked too: buffered bytes may reach the disk only then, and so may the error. */
  if (file == NULL || fwrite(bytes, 1, size, file) != size || fclose(file) != 0) {
    printf("cannot write %s\n", name);
    exit(2);
  }
}

/* Whether the file `name` holds exactly `bytes`. */
static int holds(const char *name, const void *bytes, size_t size) {
  size_t got = 0;
  unsigned char *held = read_all(name, &got);
  /* The order matters: NULL is ruled out first, then a differing size, so memcmp() never reads
     past the shorter of the two. */
  const int same = held != NULL && got == size && memcmp(held, bytes, size) == 0;
  free(held);
  return same;
}

static int exists(const char *name) {
  struct stat info;
  /* lstat() does not follow links, so a symbolic link counts as existing even when its target does
     not. */
  return lstat(name, &info) == 0;
}

static vemto_file_options options_with(int replace, int keep_partial) {
  vemto_file_options options;
  /* Zeroes whatever is not set below, so a test starts with no progress callback, no copied times
     and no signal handling, and switches on just what it examines. */
  memset(&options, 0, sizeof options);
  options.struct_size = sizeof options;
  options.replace_existing = replace;
  options.keep_partial_output = keep_partial;
  return options;
}

static vemto_file_result fresh_result(void) {
  vemto_file_result result;
  /* The filler makes a field that the call leaves unset show up as garbage; zeroes could pass for
     an error of 0. struct_size is set afterwards, since this would wipe it. */
  memset(&result, 0xa5, sizeof result);
  result.struct_size = sizeof result;
  return result;
}

/* Tests write and compare this with sizeof, so the closing NUL belongs to the contents: 35 bytes
   against the 27 of kNew, which differ in length as well as in text. */
static const char kOld[] = "what the file to write held before";

static uint64_t last_done = 0;
static int progress_calls = 0;
/* Counts through `context` instead of naming progress_calls, so the count also shows that
   progress_context reaches the callback unchanged. */
static void count_progress(void *context, uint64_t done, uint64_t total) {
  (void)total;
  ++*(int *)context;
  last_done = done;
}

/* A good run each way: the bytes of `vemto e`, the sizes, a new file's mode
 * under the umask, the input's times when asked, and the progress. */
static void test_round_trip(const unsigned char *plain, size_t plain_size, const unsigned char *packed,
                            size_t packed_size) {
  write_all(in_scratch("plain"), plain, plain_size);
  check(chmod(in_scratch("plain"), 0640) == 0, "the mode of the file to pack");
  /* The first entry is the access time, the second the modification time; the checks below look
     for the second. They are set after the file is written, as writing would move the modification
     time to now. */
  const struct timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
  utimensat(AT_FDCWD, in_scratch("plain"), times, 0);

  vemto_file_options options = options_with(0, 0);
  options.copy_times = 1;
  options.progress = count_progress;
  options.progress_context = &progress_calls;
  vemto_file_result result = fresh_result();
  check(vemto_pack_file(in_scratch("plain"), in_scratch("packed"), &options, &result) == VEMTO_OK, "pack_file");
  check(result.status == VEMTO_OK && result.error == 0 && result.failed_file == VEMTO_FILE_NONE,
        "pack_file: result of a good run");
  check(result.plain_size == plain_size && result.packed_size == packed_size, "pack_file: sizes");
  check(holds(in_scratch("packed"), packed, packed_size), "pack_file: the bytes of vemto e");
  check(progress_calls > 0 && last_done > 0 && last_done <= plain_size, "pack_file: progress reported");
  struct stat info;
  /* 0640 & ~022 is 0640, because the umask takes away write permission for group and others and
     0640 grants neither. A file made with the usual 0666 would end as 0644 instead, so the input's
     mode can be told apart from a default. */
  check(stat(in_scratch("packed"), &info) == 0 && (info.st_mode & 07777) == (0640 & ~(mode_t)022),
        "pack_file: a new file's mode is the input's under the umask");
  check(info.st_mtim.tv_sec == 1234567890, "pack_file: modification time copied");

  result = fresh_result();
  /* NULL options stand for the defaults, here with a result still asked for. */
  check(vemto_expand_file(in_scratch("packed"), in_scratch("back"), NULL, &result) == VEMTO_OK, "expand_file");
  check(result.plain_size == plain_size, "expand_file: plain size");
  check(holds(in_scratch("back"), plain, plain_size), "expand_file: the plain bytes");
  /* The packed file carries the time 1234567890 from the run above, so an expansion that copied
     times unasked would show it here. */
  check(stat(in_scratch("back"), &info) == 0 && info.st_mtim.tv_sec != 1234567890,
        "expand_file: times copied only when asked");

  /* An existing file, replaced when asked: same name, new bytes, old mode. */
  write_all(in_scratch("old"), kOld, sizeof kOld);
  /* 0604 differs from the packed file's 0640 and from a default 0644, so finding it afterwards
     means that the replaced file's own mode was kept. */
  chmod(in_scratch("old"), 0604);
  options = options_with(1, 0);
  options.copy_times = 1;
  /* Sets the times directly, so the check below does not lean on the earlier pack_file having
     copied them. */
  utimensat(AT_FDCWD, in_scratch("packed"), times, 0);
  check(vemto_expand_file(in_scratch("packed"), in_scratch("old"), &options, NULL) == VEMTO_OK,
        "expand_file over an existing file");
  check(holds(in_scratch("old"), plain, plain_size), "expand_file: the existing file replaced");
  check(stat(in_scratch("old"), &info) == 0 && (info.st_mode & 07777) == 0604, "expand_file: old mode kept");
  check(info.st_mtim.tv_sec == 1234567890, "expand_file: times copied onto a replaced file");
}

/* Standard input and output, by NULL paths, as a filter uses them. */
static void test_standard_descriptors(const unsigned char *plain, size_t plain_size, const unsigned char *packed,
                                      size_t packed_size) {
  write_all(in_scratch("std_in"), packed, packed_size);
  /* Duplicates keep the real standard input and output reachable while descriptors 0 and 1 point
     at files. */
  const int saved_in = dup(0), saved_out = dup(1);
  /* Text still buffered from earlier messages must go out now; flushed later, it could land in the
     file that takes the place of standard output. */
  fflush(stdout);
  const int in = open(in_scratch("std_in"), O_RDONLY);
  const int out = open(in_scratch("std_out"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(in, 0);
  dup2(out, 1);
  const vemto_status status = vemto_expand_file(NULL, NULL, NULL, NULL);
  /* Both descriptors are restored before the first check, because a failure message printed
     earlier would be written into std_out and spoil the comparison. */
  dup2(saved_in, 0);
  dup2(saved_out, 1);
  close(in);
  close(out);
  close(saved_in);
  close(saved_out);
  check(status == VEMTO_OK, "expand_file from standard input to standard output");
  check(holds(in_scratch("std_out"), plain, plain_size), "expand_file: standard output holds the plain bytes");

  /* Both on one regular file is refused; both on /dev/null is a filter. */
  static const struct {
    const char *file;
    vemto_status status;
  } shared[] = {{"std_in", VEMTO_SAME_FILE}, {"/dev/null", VEMTO_OK}};
  for (size_t i = 0; i < sizeof shared / sizeof shared[0]; ++i) {
    /* A name with a leading slash is used as it stands; others are looked up in the scratch
       folder. */
    const char *name = shared[i].file[0] == '/' ? shared[i].file : in_scratch(shared[i].file);
    fflush(stdout);
    const int keep_in = dup(0), keep_out = dup(1);
    /* One descriptor open for reading and writing serves as both ends. There is no O_TRUNC, so
       std_in still has its bytes to lose if the refusal came too late, which the check after the
       loop would see. */
    const int both = open(name, O_RDWR);
    dup2(both, 0);
    dup2(both, 1);
    const vemto_status got = vemto_pack_file(NULL, NULL, NULL, NULL);
    dup2(keep_in, 0);
    dup2(keep_out, 1);
    close(both);
    close(keep_in);
    close(keep_out);
    check(got == shared[i].status, shared[i].status == VEMTO_OK ? "standard input and output both /dev/null"
                                                               : "standard input and output one regular file");
  }
  check(holds(in_scratch("std_in"), packed, packed_size), "the refused file keeps its bytes");
}

/* Every refusal and failure: its status, errno and file, and every file
 * left as it was. */
static void test_refusals(const unsigned char *plain, size_t plain_size, const unsigned char *packed,
                          size_t packed_size) {
  write_all(in_scratch("r_plain"), plain, plain_size);
  write_all(in_scratch("r_packed"), packed, packed_size);
  unsigned char damaged[64];
  /* Takes half of the packed file but at most 64 bytes: 100 bytes are cut to 50, 1000 to 64. What
     is left is a true beginning with its end missing. */
  const size_t damaged_size = packed_size / 2 < sizeof damaged ? packed_size / 2 : sizeof damaged;
  memcpy(damaged, packed, damaged_size);
  write_all(in_scratch("r_cut"), damaged, damaged_size);
  mkdir(in_scratch("r_folder"), 0755);
  write_all(in_scratch("r_one"), kOld, sizeof kOld);
  unlink(in_scratch("r_two"));
  /* From here r_one and r_two are two names of one file, so the loop below can compare both with
     kOld after each case. */
  check(link(in_scratch("r_one"), in_scratch("r_two")) == 0, "a second name for the file to refuse");

  /* Names are relative to the scratch folder. `error` is the errno expected in the result, 0 where
     the failure does not come from the system. `role` is the file to blame, which for damaged data
     is the input although an output was being written. A NULL `tmpdir` leaves the environment
     alone. */
  static const struct {
    const char *name;
    int packing;
    const char *in, *out;
    int replace;
    const char *tmpdir;
    vemto_status status;
    int error;
    vemto_file_role role;
  } cases[] = {
      {"missing input", 1, "r_missing", "r_new", 0, NULL, VEMTO_READ_ERROR, ENOENT, VEMTO_FILE_INPUT},
      {"folder as input", 0, "r_folder", "r_new", 0, NULL, VEMTO_READ_ERROR, EISDIR, VEMTO_FILE_INPUT},
      {"output in a missing folder", 1, "r_plain", "r_missing/out", 0, NULL, VEMTO_WRITE_ERROR, ENOENT,
       VEMTO_FILE_OUTPUT},
      {"folder as output", 1, "r_plain", "r_folder", 1, NULL, VEMTO_WRITE_ERROR, EISDIR, VEMTO_FILE_OUTPUT},
      {"existing output, refused", 1, "r_plain", "r_one", 0, NULL, VEMTO_OUTPUT_EXISTS, EEXIST,
       VEMTO_FILE_OUTPUT},
      {"output is the input", 1, "r_plain", "r_plain", 1, NULL, VEMTO_SAME_FILE, 0, VEMTO_FILE_OUTPUT},
      {"damaged, into a new file", 0, "r_cut", "r_new", 0, NULL, VEMTO_DAMAGED, 0, VEMTO_FILE_INPUT},
      {"damaged, over an existing file", 0, "r_cut", "r_one", 1, NULL, VEMTO_DAMAGED, 0, VEMTO_FILE_INPUT},
      {"hard link without a temporary folder", 1, "r_plain", "r_two", 1, "r_missing",
       VEMTO_TEMPORARY_WRITE_ERROR, ENOENT, VEMTO_FILE_TEMPORARY_FOLDER},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char what[160];
    /* Points TMPDIR at a folder that does not exist, which the hard link case needs for its
       failure. It is unset straight after the call so that the cases that follow are not affected. */
    if (cases[i].tmpdir != NULL) setenv("TMPDIR", in_scratch(cases[i].tmpdir), 1);
    vemto_file_options options = options_with(cases[i].replace, 0);
    vemto_file_result result = fresh_result();
    const char *out = in_scratch(cases[i].out);
    const vemto_status status = cases[i].packing
                                    ? vemto_pack_file(in_scratch(cases[i].in), out, &options, &result)
                                    : vemto_expand_file(in_scratch(cases[i].in), out, &options, &result);
    unsetenv("TMPDIR");
    /* Built after the call so that a failure message shows the status, errno and file actually
       returned, not just the name of the case. */
    snprintf(what, sizeof what, "%s: status %d (%s), error %d, file %d", cases[i].name, (int)status,
             vemto_status_message(status), result.error, (int)result.failed_file);
    check(status == cases[i].status && result.status == status, what);
    check(result.error == cases[i].error && result.failed_file == cases[i].role, what);
    /* Looked at after each case, whatever its output was, so a stray file is caught in the round
       that made it. */
    check(!exists(in_scratch("r_new")), "a failed run leaves no new file");
    check(holds(in_scratch("r_one"), kOld, sizeof kOld) && holds(in_scratch("r_two"), kOld, sizeof kOld),
          "a failed run leaves the existing file as it was");
    check(holds(in_scratch("r_plain"), plain, plain_size), "a failed run leaves the input as it was");
  }

  /* A full disk: the system's errno, for strerror(). */
  vemto_file_result result = fresh_result();
  vemto_file_options options = options_with(1, 0);
  /* Writes to /dev/full always fail with ENOSPC, which gives a full disk without filling one.
     Systems without that device skip the check. */
  if (exists("/dev/full")) {
    check(vemto_pack_file(in_scratch("r_plain"), "/dev/full", &options, &result) == VEMTO_WRITE_ERROR &&
              result.error == ENOSPC && result.failed_file == VEMTO_FILE_OUTPUT,
          "pack_file into /dev/full: ENOSPC");
  }

  /* A failed expansion keeps its partial output only when asked. */
  options = options_with(0, 1);
  check(vemto_expand_file(in_scratch("r_cut"), in_scratch("r_kept"), &options, NULL) == VEMTO_DAMAGED,
        "expand_file of a cut file, keeping the partial output");
  check(exists(in_scratch("r_kept")), "the partial output is kept when asked");

  /* Options the library cannot read. */
  options = options_with(1, 0);
  /* Just the claimed size grows, not the struct. The call must refuse it outright, since the extra
     bytes could hold options it would otherwise ignore silently. */
  options.struct_size = sizeof options + 8;
  check(vemto_pack_file(in_scratch("r_plain"), in_scratch("r_new"), &options, NULL) == VEMTO_INVALID_ARGUMENT,
        "options larger than the library knows");
  options.struct_size = 0;
  check(vemto_pack_file(in_scratch("r_plain"), in_scratch("r_new"), &options, NULL) == VEMTO_INVALID_ARGUMENT,
        "options of size 0");
  check(!exists(in_scratch("r_new")), "bad options write nothing");
  /* A result shorter than the caller's own header's: nothing past it. */
  unsigned char short_result[sizeof(size_t) + sizeof(vemto_status) + 4];
  memset(short_result, 0x5a, sizeof short_result);
  /* The claimed size takes in the size field and the status and nothing more. With an 8-byte
     size_t and a 4-byte status that is 12, and bytes 12 to 15 of the array are guards that keep
     their 0x5a. */
  const size_t short_size = sizeof(size_t) + sizeof(vemto_status);
  memcpy(short_result, &short_size, sizeof short_size);
  options = options_with(1, 0);
  /* The missing input makes the call fail early with a known status, while the result it was given
     is too short for an errno or a file. */
  check(vemto_pack_file(in_scratch("r_missing"), in_scratch("r_new"), &options,
                        (vemto_file_result *)(void *)short_result) == VEMTO_READ_ERROR,
        "a short result still gets the status back");
  check(short_result[short_size] == 0x5a && short_result[sizeof short_result - 1] == 0x5a,
        "a short result is not written past its size");
}

/* The host's own handler of a stopping signal: during a call that does not
 * ask for the signals it stays in place; during one that does, the call's
 * cleanup takes its place; after either it is back. */
static void hosts_handler(int signal) { (void)signal; }
/* -1 until a progress call has looked, then 1 if the host's handler was in place and 0 if another
   was. */
static int handler_was_hosts = -1;
static void look_at_the_handler(void *context, uint64_t done, uint64_t total) {
  (void)context;
  (void)done;
  (void)total;
  struct sigaction now;
  /* Looks once per run, at the first progress call. A NULL new action makes sigaction() report the
     current handler without changing it. */
  if (handler_was_hosts == -1 && sigaction(SIGTERM, NULL, &now) == 0) {
    handler_was_hosts = now.sa_handler == hosts_handler;
  }
}

static void test_signals(const unsigned char *plain, size_t plain_size) {
  write_all(in_scratch("s_plain"), plain, plain_size);
  struct sigaction host, previous, after;
  memset(&host, 0, sizeof host);
  host.sa_handler = hosts_handler;
  sigemptyset(&host.sa_mask);
  /* Keeps the handler the process started with, which the end of the test puts back for the tests
     after this one. */
  sigaction(SIGTERM, &host, &previous);
  for (int asked = 0; asked <= 1; ++asked) {
    /* Replacing is allowed because the second round writes to the s_out that the first one made. */
    vemto_file_options options = options_with(1, 0);
    options.handle_signals = asked;
    options.progress = look_at_the_handler;
    /* Without this reset the second round would keep the answer of the first and never look. */
    handler_was_hosts = -1;
    check(vemto_pack_file(in_scratch("s_plain"), in_scratch("s_out"), &options, NULL) == VEMTO_OK,
          "pack_file with or without the signals");
    /* Expects 1 when `asked` is 0 and 0 when it is 1. If no progress was reported the value is
       still -1, which matches neither, so a run that never looked fails the check. */
    check(handler_was_hosts == !asked, asked ? "the call's cleanup handles SIGTERM when asked"
                                             : "the host's handler stays during a call that does not ask");
    check(sigaction(SIGTERM, NULL, &after) == 0 && after.sa_handler == hosts_handler,
          "the host's handler is back after the call");
  }
  sigaction(SIGTERM, &previous, NULL);
}

/* Another program moves its own finished file to the name while the call
 * runs; the call then fails: that file stays. */
static const char *moved_from, *moved_to;
static void move_a_file_there(void *context, uint64_t done, uint64_t total) {
  (void)done;
  (void)total;
  /* The flag in `context` limits this to one successful move; a rename that fails is tried again
     at the next progress call. rename() puts the other file under the output's name in one step,
     so the run's own descriptor then belongs to a file that no longer has this name. */
  if (*(int *)context == 0 && rename(moved_from, moved_to) == 0) *(int *)context = 1;
}

static void test_removes_only_its_own(const unsigned char *packed, size_t packed_size) {
  static const char kTheirs[] = "another program's finished file";
  /* One byte short, so the expansion fails but has nearly all the data to work through first.
     Progress must be reported before the failure, or the other file is never moved. */
  const size_t cut = packed_size - 1;
  write_all(in_scratch("o_cut"), packed, cut);
  write_all(in_scratch("o_theirs"), kTheirs, sizeof kTheirs);
  unlink(in_scratch("o_out"));
  /* These point into the buffers of in_scratch(). At most two more calls of it follow before their
     last use, well short of the eight that would overwrite them. */
  moved_from = in_scratch("o_theirs");
  moved_to = in_scratch("o_out");
  int moved = 0;
  vemto_file_options options = options_with(0, 0);
  options.progress = move_a_file_there;
  options.progress_context = &moved;
  const vemto_status status = vemto_expand_file(in_scratch("o_cut"), moved_to, &options, NULL);
  /* Without this the last check could mislead: it means something only if the move took place
     while the call ran. */
  check(moved == 1, "the other file was moved during the run");
  check(status == VEMTO_DAMAGED, "the cut file fails");
  check(holds(moved_to, kTheirs, sizeof kTheirs), "the other program's file is not removed");
}

/* Writes `bytes` through an output handle on `name`; the status of the
 * open, or of the finish once the open went well. */
static vemto_status write_through_handle(const char *name, int replace, unsigned mode, const void *bytes,
                                         size_t size, vemto_file_result *result) {
  vemto_file_options options = options_with(replace, 0);
  /* Starts as a pointer that is not NULL, so the check after a failed open shows that the call
     itself cleared it. */
  vemto_output *output = (vemto_output *)&options; /* must be overwritten */
  const vemto_status opened = vemto_output_open(name, &options, mode, &output, result);
  if (opened != VEMTO_OK) {
    check(output == NULL, "a failed open gives no handle");
    return opened;
  }
  const int fd = vemto_output_fd(output);
  /* A short write counts as a failure too. The handle is then given up rather than finished, so a
     half-written file does not take the name, and the status returned is one that no caller here
     expects. */
  if (fd < 0 || write(fd, bytes, size) != (ssize_t)size) {
    vemto_output_abandon(output);
    return VEMTO_UNKNOWN_ERROR;
  }
  /* `result` was handed to the open as well; after a good open it is the finish that reports the
     outcome. The handle is not used again after this or after the abandon above. */
  return vemto_output_finish(output, result);
}

/* Whether the folder holds a file whose name starts with ".vemto-". */
static int has_temporary_file(void) {
  DIR *folder = opendir(scratch);
  int found = 0;
  /* A folder that cannot be opened ends the loop at once and counts as holding no temporary file. */
  for (struct dirent *entry; folder != NULL && (entry = readdir(folder)) != NULL;) {
    if (strncmp(entry->d_name, ".vemto-", 7) == 0) found = 1;
  }
  if (folder != NULL) closedir(folder);
  return found;
}

static const char kNew[] = "the bytes the caller wrote";

/* The output handle on each kind of file it may meet: what the file is
 * afterwards, its bytes, its mode and its names. */
static void test_output_kinds(void) {
  struct stat info, before;
  /* A new file: the mode asked for, under the umask, never set-user-ID. */
  unlink(in_scratch("h_new"));
  vemto_file_result result = fresh_result();
  /* 04640 loses the set-user-ID bit 04000, and the umask 022 takes nothing from the remaining
     0640. `replace` is 0, which is why the name is unlinked first. */
  check(write_through_handle(in_scratch("h_new"), 0, 04640, kNew, sizeof kNew, &result) == VEMTO_OK &&
            result.status == VEMTO_OK && result.error == 0 && result.failed_file == VEMTO_FILE_NONE,
        "output handle: a new file");
  check(holds(in_scratch("h_new"), kNew, sizeof kNew) && stat(in_scratch("h_new"), &info) == 0 &&
            (info.st_mode & 07777) == 0640,
        "output handle: the new file's bytes and mode 0640");
  unlink(in_scratch("h_new"));
  check(write_through_handle(in_scratch("h_new"), 0, 0666, kNew, sizeof kNew, NULL) == VEMTO_OK &&
            stat(in_scratch("h_new"), &info) == 0 && (info.st_mode & 07777) == 0644,
        "output handle: 0666 under the umask 022 is 0644");

  /* An existing set-user-ID file: replaced, its mode kept but that bit. */
  write_all(in_scratch("h_setuid"), kOld, sizeof kOld);
  /* The mode is set after the contents are written, since writing to a file as an ordinary user
     clears its set-user-ID bit. */
  check(chmod(in_scratch("h_setuid"), 04755) == 0, "a set-user-ID file");
  /* The mode 0600 passed here is meant for a new file. The next check expects 0755, so it also
     shows that this argument does not touch an existing one. */
  check(write_through_handle(in_scratch("h_setuid"), 1, 0600, kNew, sizeof kNew, NULL) == VEMTO_OK &&
            holds(in_scratch("h_setuid"), kNew, sizeof kNew),
        "output handle: an existing file replaced");
  check(stat(in_scratch("h_setuid"), &info) == 0 && (info.st_mode & 07777) == 0755,
        "output handle: 04755 ends 0755");

  /* A symbolic link stays a link, and its target gets the bytes; a
     dangling one makes its target. */
  write_all(in_scratch("h_target"), kOld, sizeof kOld);
  unlink(in_scratch("h_link"));
  /* The target is a bare name, which the system resolves from the link's own folder, so it means
     the h_target in the scratch folder whatever the working directory is. */
  check(symlink("h_target", in_scratch("h_link")) == 0, "a symbolic link");
  /* lstat() looks at the link itself; stat() would follow it and could not tell a link from a
     plain file put in its place. */
  check(write_through_handle(in_scratch("h_link"), 1, 0600, kNew, sizeof kNew, NULL) == VEMTO_OK &&
            lstat(in_scratch("h_link"), &info) == 0 && S_ISLNK(info.st_mode) &&
            holds(in_scratch("h_target"), kNew, sizeof kNew),
        "output handle: the link stays, its target written");
  unlink(in_scratch("h_nowhere"));
  unlink(in_scratch("h_dangling"));
  check(symlink("h_nowhere", in_scratch("h_dangling")) == 0, "a dangling symbolic link");
  /* `replace` is 0 and the call still succeeds: the link exists, but the file it leads to does
     not, so there is nothing to refuse. */
  check(write_through_handle(in_scratch("h_dangling"), 0, 0600, kNew, sizeof kNew, NULL) == VEMTO_OK &&
            lstat(in_scratch("h_dangling"), &info) == 0 && S_ISLNK(info.st_mode) &&
            holds(in_scratch("h_nowhere"), kNew, sizeof kNew),
        "output handle: a dangling link's target made");

  /* Two names: both keep the one file, with the new bytes. */
  write_all(in_scratch("h_one"), kOld, sizeof kOld);
  unlink(in_scratch("h_two"));
  check(link(in_scratch("h_one"), in_scratch("h_two")) == 0 && stat(in_scratch("h_one"), &before) == 0,
        "a file with two names");
  check(write_through_handle(in_scratch("h_two"), 1, 0600, kNew, sizeof kNew, NULL) == VEMTO_OK &&
            holds(in_scratch("h_one"), kNew, sizeof kNew) && holds(in_scratch("h_two"), kNew, sizeof kNew),
        "output handle: both names hold the new bytes");
  /* Moving a new file over h_two would give that name another inode and leave h_one with a link
     count of 1. The same inode and a count of 2 show that the bytes were written into the file
     itself. */
  check(stat(in_scratch("h_one"), &info) == 0 && info.st_ino == before.st_ino && info.st_nlink == 2,
        "output handle: still one file with two names");

  /* A FIFO is written through, to a reader in another process. */
  unlink(in_scratch("h_fifo"));
  check(mkfifo(in_scratch("h_fifo"), 0600) == 0, "a FIFO");
  /* Opening a FIFO for writing waits until someone opens it for reading, so the reader has to be
     another process, started before the write. */
  const pid_t reader = fork();
  if (reader == 0) {
    const int in = open(in_scratch("h_fifo"), O_RDONLY);
    /* The 8 spare bytes let the reader notice too much data: a total above sizeof kNew fails just
       as a smaller one does. */
    char got[sizeof kNew + 8];
    size_t total = 0;
    /* read() returns 0 once the writer has closed its end, which ends the loop. One read may bring
       just part of the bytes, so they are added up. */
    for (ssize_t n; in >= 0 && (n = read(in, got + total, sizeof got - total)) > 0;) total += (size_t)n;
    /* _exit() skips the flush of standard output; exit() would print the text buffered before the
       fork a second time. */
    _exit(total == sizeof kNew && memcmp(got, kNew, sizeof kNew) == 0 ? 0 : 1);
  }
  int reader_status = -1;
  check(write_through_handle(in_scratch("h_fifo"), 1, 0600, kNew, sizeof kNew, NULL) == VEMTO_OK,
        "output handle: a FIFO written");
  check(waitpid(reader, &reader_status, 0) == reader && WIFEXITED(reader_status) &&
            WEXITSTATUS(reader_status) == 0,
        "output handle: the FIFO's reader got the bytes");
  check(lstat(in_scratch("h_fifo"), &info) == 0 && S_ISFIFO(info.st_mode), "output handle: the FIFO stays one");

  /* A character device (made where the process may, as root) stays one. */
  unlink(in_scratch("h_null"));
  /* Device 1, 3 is the null device on Linux. A process allowed to make devices works on a copy in
     the scratch folder, so a call that wrongly replaced the device would not hit the system's own;
     otherwise mknod() fails and /dev/null is used. */
  const char *device = mknod(in_scratch("h_null"), S_IFCHR | 0666, makedev(1, 3)) == 0 ? in_scratch("h_null")
                                                                                       : "/dev/null";
  check(write_through_handle(device, 1, 0600, kNew, sizeof kNew, NULL) == VEMTO_OK &&
            lstat(device, &info) == 0 && S_ISCHR(info.st_mode),
        "output handle: a character device stays a device");
  /* Scans the whole scratch folder, so a temporary file left there by an earlier test fails this
     check too. */
  check(!has_temporary_file(), "output handle: no temporary file left");
}

/* Refusals, failures and giving up: the old file as it was, nothing of the
 * run's left. */
static void test_output_failures(void) {
  struct stat info;
  mkdir(in_scratch("h_folder"), 0755);
  write_all(in_scratch("h_old"), kOld, sizeof kOld);
  /* In these cases the failure comes from the open, so kNew is never written and the output is the
     file to blame. */
  static const struct {
    const char *name, *path;
    int replace;
    vemto_status status;
    int error;
  } cases[] = {
      {"existing, refused", "h_old", 0, VEMTO_OUTPUT_EXISTS, EEXIST},
      {"a folder", "h_folder", 1, VEMTO_WRITE_ERROR, EISDIR},
      {"a missing folder", "h_missing/out", 1, VEMTO_WRITE_ERROR, ENOENT},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char what[128];
    vemto_file_result result = fresh_result();
    const vemto_status status =
        write_through_handle(in_scratch(cases[i].path), cases[i].replace, 0600, kNew, sizeof kNew, &result);
    snprintf(what, sizeof what, "output handle, %s: status %d, error %d", cases[i].name, (int)status, result.error);
    check(status == cases[i].status && result.status == status && result.error == cases[i].error &&
              result.failed_file == VEMTO_FILE_OUTPUT,
          what);
  }
  check(holds(in_scratch("h_old"), kOld, sizeof kOld), "output handle: the refused file as it was");

  /* Given up: a new file removed (or kept when asked), an old one as it
     was, the temporary file gone. */
  for (int keep = 0; keep <= 1; ++keep) {
    unlink(in_scratch("h_given_up"));
    vemto_file_options options = options_with(0, keep);
    vemto_output *output = NULL;
    /* Four of the 27 bytes are written, so the file is plainly unfinished when it is given up. */
    check(vemto_output_open(in_scratch("h_given_up"), &options, 0600, &output, NULL) == VEMTO_OK &&
              write(vemto_output_fd(output), kNew, 4) == 4,
          "output handle: a new file begun");
    vemto_output_abandon(output);
    check(exists(in_scratch("h_given_up")) == keep, keep ? "output handle: a partial new file kept when asked"
                                                         : "output handle: a given-up new file removed");
  }
  vemto_file_options replace = options_with(1, 0);
  vemto_output *output = NULL;
  /* has_temporary_file() comes last, once the handle is open and written to: it shows that the new
     bytes gather in a separate file in the same folder while h_old is still untouched. */
  check(vemto_output_open(in_scratch("h_old"), &replace, 0600, &output, NULL) == VEMTO_OK &&
            write(vemto_output_fd(output), kNew, sizeof kNew) == (ssize_t)sizeof kNew && has_temporary_file(),
        "output handle: an existing file being replaced");
  vemto_output_abandon(output);
  check(holds(in_scratch("h_old"), kOld, sizeof kOld),
        "output handle: a given-up replacement leaves the old file");
  check(!has_temporary_file(), "output handle: a given-up replacement leaves no temporary file");

  /* A finish that fails (its temporary file taken away meanwhile): the old
     file as it was, the system's error told. */
  check(vemto_output_open(in_scratch("h_old"), &replace, 0600, &output, NULL) == VEMTO_OK,
        "output handle: an existing file to replace");
  DIR *folder = opendir(scratch);
  for (struct dirent *entry; folder != NULL && (entry = readdir(folder)) != NULL;) {
    char name[32];
    /* Keeps at most 16 characters of an entry, so a temporary file's whole name has to fit in
       those for the unlink below to find it. */
    snprintf(name, sizeof name, "%.16s", entry->d_name);
    if (strncmp(name, ".vemto-", 7) == 0) check(unlink(in_scratch(name)) == 0, "the temporary file taken away");
  }
  if (folder != NULL) closedir(folder);
  vemto_file_result result = fresh_result();
  /* The temporary file's missing name surfaces as ENOENT, yet `failed_file` is the output, the
     file the caller knows about. */
  check(vemto_output_finish(output, &result) == VEMTO_WRITE_ERROR && result.status == VEMTO_WRITE_ERROR &&
            result.error == ENOENT && result.failed_file == VEMTO_FILE_OUTPUT,
        "output handle: a failed finish is a write error with its errno");
  check(holds(in_scratch("h_old"), kOld, sizeof kOld) && stat(in_scratch("h_old"), &info) == 0,
        "output handle: a failed finish leaves the old file");

  /* Bad arguments. */
  vemto_file_options bad = options_with(1, 0);
  bad.struct_size = sizeof bad + 1;
  /* Again a pointer that is not NULL, so that finding NULL afterwards shows the refused open
     cleared it. */
  output = (vemto_output *)&bad;
  check(vemto_output_open(in_scratch("h_bad"), &bad, 0600, &output, NULL) == VEMTO_INVALID_ARGUMENT &&
            output == NULL && !exists(in_scratch("h_bad")),
        "output handle: options of an unknown size refused, nothing made");
  check(vemto_output_open(NULL, NULL, 0600, &output, NULL) == VEMTO_INVALID_ARGUMENT &&
            vemto_output_open(in_scratch("h_bad"), NULL, 0600, NULL, NULL) == VEMTO_INVALID_ARGUMENT,
        "output handle: a NULL path or handle pointer refused");
  check(vemto_output_fd(NULL) == -1 && vemto_output_finish(NULL, NULL) == VEMTO_INVALID_ARGUMENT,
        "output handle: NULL has no descriptor and no finish");
  /* These two return nothing to check; the test is that the program gets past them. */
  vemto_output_abandon(NULL);
  vemto_output_set_times(NULL, 0, 0);
}

/* Times given to a file made or replaced, before the epoch too. */
static void test_output_times(void) {
  struct stat info;
  unlink(in_scratch("h_timed"));
  vemto_output *output = NULL;
  check(vemto_output_open(in_scratch("h_timed"), NULL, 0600, &output, NULL) == VEMTO_OK, "a file to time");
  /* Nanoseconds since the epoch, access time first, given before the finish. -1500000000 is -1.5
     seconds and must be stored as -2 seconds plus 500000000 nanoseconds, because the nanosecond
     part may not be negative; plain C division would give -1 and -500000000. The second value
     splits into 1234567890 seconds and 123456789 nanoseconds. */
  vemto_output_set_times(output, -1500000000LL, 1234567890123456789LL);
  check(vemto_output_finish(output, NULL) == VEMTO_OK && stat(in_scratch("h_timed"), &info) == 0 &&
            info.st_mtim.tv_sec == 1234567890 && info.st_mtim.tv_nsec == 123456789 &&
            info.st_atim.tv_sec == -2 && info.st_atim.tv_nsec == 500000000,
        "output handle: the times given");
}

/* Exit status 0 means that all checks passed, 1 that some failed, and 2 that the tests could not
   be run. */
int main(int argc, char **argv) {
  if (argc != 3) {
    printf("usage: c_api_files_test PLAIN PACKED\n");
    return 2;
  }
  size_t plain_size = 0, packed_size = 0;
  unsigned char *plain = read_all(argv[1], &plain_size);
  unsigned char *packed = read_all(argv[2], &packed_size);
  strcpy(scratch, "/tmp/vemto-c-files-XXXXXX");
  /* mkdtemp() comes last in the condition, so no folder is made when an input cannot be read. It
     writes the real name over the six X's, which is why the template is copied into a writable
     array. */
  if (plain == NULL || packed == NULL || mkdtemp(scratch) == NULL) {
    printf("cannot read %s or %s, or make a scratch folder\n", argv[1], argv[2]);
    return 2;
  }
  /* Fixes the umask that the expected modes count on, whatever the caller's was: 0666 becomes 0644
     only under 022. */
  umask(022);
  test_round_trip(plain, plain_size, packed, packed_size);
  test_standard_descriptors(plain, plain_size, packed, packed_size);
  test_refusals(plain, plain_size, packed, packed_size);
  test_removes_only_its_own(packed, packed_size);
  test_signals(plain, plain_size);
  test_output_kinds();
  test_output_failures();
  test_output_times();
  free(plain);
  free(packed);
  char command[128];
  snprintf(command, sizeof command, "rm -rf '%s'", scratch);
  /* A folder that cannot be removed is reported but leaves the exit status alone, as that says
     nothing about the library. */
  if (system(command) != 0) printf("cannot remove %s\n", scratch);
  printf("%s\n", failures == 0 ? "all checks passed" : "some checks FAILED");
  return failures == 0 ? 0 : 1;
}
