/* SPDX-License-Identifier: MIT */
/*
 * vemto.h: the vemto codec for C and for any language's foreign-function
 * interface.
 *
 * The packed format is that of the vemto program (vemto(1), "PACKED
 * FORMAT"). The same input always packs to the same bytes, the ones that
 * `vemto e` writes.
 *
 * Conventions for every function here:
 *  - Nothing is allocated that the caller must free: the caller owns every
 *    buffer it passes in, and the library keeps no pointer to one after the
 *    call returns. Returned strings are static and never freed.
 *  - Every function is thread-safe: the library has no global state, so any
 *    number of threads may call it at once, on different buffers (the one
 *    exception, a file call that asks for handle_signals, is noted there).
 *  - No C++ exception leaves the library, and nothing is printed.
 *  - A pointer may be NULL only where its size is 0, except the size
 *    results (`*_size` out-parameters), which may always be NULL.
 *
 * Link with -lvemto (pkg-config --libs vemto). C11 or later, or C++.
 */
#ifndef VEMTO_H
#define VEMTO_H

#include <stddef.h>
#include <stdint.h>

#include <vemto/version.h> /* VEMTO_VERSION_MAJOR, _MINOR, _PATCH, _STRING */

#if defined(__GNUC__)
#define VEMTO_API __attribute__((visibility("default")))
#else
#define VEMTO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The outcome of a call, an int-sized enumeration. 0..63 are the codec's
 * outcomes, those of vemto::Status in C++; 64 and up belong to this
 * interface. A program should treat any value it does not
 * know as a failure: vemto_status_message() has a text for every value.
 */
typedef enum vemto_status {
  VEMTO_OK = 0,              /* "OK" */
  VEMTO_READ_ERROR = 1,      /* "Read Error": e.g. a packed file shorter than its header */
  VEMTO_WRITE_ERROR = 2,     /* "Write Error" */
  VEMTO_DAMAGED = 3,         /* "Damaged Packed File": truncated or damaged packed data */
  VEMTO_INPUT_CHANGED = 4,   /* "Input Changed While Packing" */
  VEMTO_TOO_LARGE = 5,       /* "Input Too Large": 2^32 plain bytes or more */
  VEMTO_OUT_OF_MEMORY = 6,   /* "Out of Memory": the working state could not be allocated */
  VEMTO_TRAILING_DATA = 7,   /* "Trailing Data After Packed File": bytes after where the packed
                                data ends; either more bytes follow a complete packed file, or
                                the file is damaged: the output may not be right */
  VEMTO_TEMPORARY_WRITE_ERROR = 8, /* "Temporary Folder Write Error": an input of unknown size could not be held */
  VEMTO_OUTPUT_TOO_SMALL = 64, /* "Output Buffer Too Small" */
  VEMTO_INVALID_ARGUMENT = 65, /* "Invalid Argument": a NULL pointer with a nonzero size */
  VEMTO_OUTPUT_EXISTS = 66,    /* "Output File Exists": refused, as the file options asked */
  VEMTO_SAME_FILE = 67,        /* "Output Is the Input": the file to write is the file to read */
  VEMTO_UNKNOWN_ERROR = 127    /* "Unknown Error": an outcome this header predates */
} vemto_status;

/*
 * The text for `status`, e.g. "Damaged Packed File", the same text the
 * `vemto` program prints; "Unknown Error" for a value not listed above.
 * Never NULL; static storage.
 */
VEMTO_API const char *vemto_status_message(vemto_status status);

/*
 * The version of the library the program runs with, "major.minor.patch".
 * VEMTO_VERSION_STRING is that of the header it was compiled with.
 * Static storage.
 */
VEMTO_API const char *vemto_version_string(void);

/*
 * The largest packed size, header included, that `plain_size` plain bytes
 * can pack to: a buffer this large always holds the result of
 * vemto_pack(). 0 for 2^32 bytes or more, which cannot be packed.
 */
VEMTO_API uint64_t vemto_packed_size_bound(uint64_t plain_size);

/*
 * Reads the plain size that the header of the packed file
 * `packed[0..packed_size)` announces, without expanding, into *plain_size.
 * VEMTO_READ_ERROR when packed_size is less than 4 (*plain_size is then 0).
 */
VEMTO_API vemto_status vemto_plain_size_of(const void *packed, size_t packed_size,
                                           uint64_t *plain_size);

/*
 * Packs `plain[0..plain_size)` into `packed[0..packed_capacity)` and stores
 * the packed size in *packed_size.
 *  - A capacity of vemto_packed_size_bound(plain_size) always suffices.
 *    With less, the call may fail with VEMTO_OUTPUT_TOO_SMALL, having
 *    written up to the whole capacity (*packed_size says how much).
 *  - VEMTO_TOO_LARGE for 2^32 plain bytes or more, before anything is
 *    written.
 */
VEMTO_API vemto_status vemto_pack(const void *plain, size_t plain_size, void *packed,
                                  size_t packed_capacity, size_t *packed_size);

/*
 * The memory the library takes, when the host gives its own: allocate()
 * returns `size` bytes aligned as malloc()'s are, or NULL when it has none
 * (the call then fails with VEMTO_OUT_OF_MEMORY and gives back all it
 * took); release() gives back a block that allocate() returned, with the
 * size it was asked for. Both are called with allocator_context, from the
 * thread that makes the call only. Every buffer and table of a run comes
 * from them and goes back before the call returns (a streaming handle's, at
 * *_free()), a packing run's on several threads too: all its threads'
 * working state is taken on the calling thread before they start and given
 * back there after they end. Only the threads themselves are the system's
 * (their stacks, and the record the C++ runtime keeps of each). Without
 * them the library uses malloc() and free().
 */
typedef void *(*vemto_allocate_fn)(void *context, size_t size);
typedef void (*vemto_release_fn)(void *context, void *pointer, size_t size);

/*
 * The progress function, when not NULL, is called with `context`, the
 * plain bytes done so far and the total after the run's first step and then
 * each time the count first passes a multiple of 1024 (the points where
 * `vemto` prints its progress lines), from inside the call that runs the
 * step. It must return normally (no exception, no longjmp) and must not use
 * the handle or the buffers of the call it reports on.
 */
typedef void (*vemto_progress_fn)(void *context, uint64_t done, uint64_t total);

/*
 * How a call packs or expands; the packed bytes are the same whatever it
 * says. Fields may be added at the end in later versions, as for
 * vemto_file_options: struct_size, the first field, tells the library which
 * ones the caller knows, and a zeroed struct with struct_size set asks for
 * the defaults (fields past a smaller struct_size keep them):
 *
 *     vemto_options options = {.struct_size = sizeof options};
 *     options.threads = VEMTO_THREADS_AUTOMATIC;
 *
 * Taken by vemto_pack_with_options(), the descriptor and callback calls and
 * the *_new_with_options() streaming handles.
 */
#define VEMTO_THREADS_AUTOMATIC 0xFFFFFFFFu

typedef struct vemto_options {
  /* sizeof(vemto_options) as the caller was compiled with; a size larger
     than the library knows, or smaller than this field's end, is
     VEMTO_INVALID_ARGUMENT; fields past a smaller one keep their
     defaults. */
  size_t struct_size;
  /*
   * Threads to pack on, the calling thread among them: 0 or 1 for the
   * calling thread alone (the default: the library starts no thread unless
   * asked), VEMTO_THREADS_AUTOMATIC for one per core the process may run
   * on (at most 8), at most 32 otherwise. Inputs under 256 KiB, every
   * input in a build without threads, streaming handles and expanding are
   * on the calling thread.
   */
  unsigned threads;
  /* Progress of the run (NULL for none), with progress_context. */
  vemto_progress_fn progress;
  void *progress_context;
  /* Expanding: nonzero for packed files glued one after another, as
     vemto_expander_new_glued() takes them. Packing ignores it. */
  int glued;
  /* The host's memory (see vemto_allocate_fn): both NULL for malloc() and
     free(); one without the other is VEMTO_INVALID_ARGUMENT. */
  vemto_allocate_fn allocate;
  vemto_release_fn release;
  void *allocator_context;
  /* Packing through vemto_pack_stream(): nonzero if its read function may
     be called from a thread of the library's own (one call at a time, each
     over before the next begins), so that two threads and more can share
     the work; 0, the default, calls it on the calling thread alone. The
     write function is always called on the calling thread. */
  int read_on_any_thread;
} vemto_options;

/*
 * As vemto_pack(), with `options` (NULL for the defaults). vemto_pack()
 * packs on the calling thread alone.
 */
VEMTO_API vemto_status vemto_pack_with_options(const void *plain, size_t plain_size, void *packed,
                                               size_t packed_capacity, size_t *packed_size,
                                               const vemto_options *options);

/*
 * Expands the packed file `packed[0..packed_size)` into
 * `plain[0..plain_capacity)` and stores the plain size in *plain_size.
 *  - The plain size is the one vemto_plain_size_of() reads. A capacity
 *    below it is VEMTO_OUTPUT_TOO_SMALL before anything is written. That
 *    size is only the header's claim (4 bytes can announce 4 GiB): a
 *    program expanding packed bytes from outside should not allocate from
 *    it unchecked, but take the expander below, whose output grows only
 *    as bytes are decoded.
 *  - Damaged or truncated data is VEMTO_DAMAGED (or VEMTO_READ_ERROR for
 *    less than a header); the bytes expanded before the fault are kept in
 *    `plain`, *plain_size of them. Damage can also go unnoticed, since a
 *    packed file holds no checksum.
 *  - Bytes after the end of the coded data are VEMTO_TRAILING_DATA; the
 *    plain bytes expanded in front of them are kept in `plain`, *plain_size
 *    of them (see VEMTO_TRAILING_DATA for what that may mean).
 */
VEMTO_API vemto_status vemto_expand(const void *packed, size_t packed_size, void *plain,
                                    size_t plain_capacity, size_t *plain_size);

/*
 * As vemto_expand(), with `options` (NULL for the defaults): their
 * progress, memory and glued flag (glued files come out one after another,
 * their plain sizes together within `plain_capacity`; the capacity is then
 * checked against the first header only).
 */
VEMTO_API vemto_status vemto_expand_with_options(const void *packed, size_t packed_size, void *plain,
                                                 size_t plain_capacity, size_t *plain_size,
                                                 const vemto_options *options);

/*
 * What a run did, after a failure too (never what a header promised): the
 * plain bytes read (packing) or written (expanding), and the packed bytes
 * written (packing, header included) or read (expanding; the reader may
 * take a few bytes beyond the packed data to see that nothing follows it).
 */
typedef struct vemto_sizes {
  uint64_t plain_size;
  uint64_t packed_size;
} vemto_sizes;

/*
 * The caller's side of a run through callbacks. A read function fills
 * buffer[0..capacity) with up to `capacity` bytes and stores how many in
 * *got, 0 at the end of the input; it returns VEMTO_OK, or any other status
 * when the input cannot be read (the run then fails with
 * VEMTO_READ_ERROR). A write function takes all of bytes[0..size); it
 * returns VEMTO_OK, or VEMTO_OUT_OF_MEMORY (the run fails with it) or any
 * other status (the run fails with VEMTO_WRITE_ERROR); after a failure it
 * is not called again. At the end of the run (after a failure too, unless
 * it was its own) it is called once more with size 0 (and bytes NULL), to
 * flush; a failure there is VEMTO_WRITE_ERROR too. The library calls them from the calling thread
 * only, in blocks of at most 64 KiB.
 */
typedef vemto_status (*vemto_read_fn)(void *context, void *buffer, size_t capacity, size_t *got);
typedef vemto_status (*vemto_write_fn)(void *context, const void *bytes, size_t size);

/*
 * Packs the `plain_size` bytes that `read` gives into what `write` takes
 * (`plain_size` must be known first, since the header holds it: an input
 * that ends sooner or goes on longer is VEMTO_INPUT_CHANGED; 2^32 or more is
 * VEMTO_TOO_LARGE before anything is read or written). `sizes` (may be
 * NULL) gets what was done; `options` may be NULL for the defaults.
 * Statuses: those of vemto_pack() but VEMTO_OUTPUT_TOO_SMALL, with
 * VEMTO_READ_ERROR, VEMTO_WRITE_ERROR and VEMTO_OUT_OF_MEMORY as the
 * callbacks say, VEMTO_INVALID_ARGUMENT for a NULL function or bad options.
 * Both functions are called on the calling thread alone, unless
 * options.read_on_any_thread says the read function may be called on
 * another: without it, asking for two threads packs on the calling thread
 * alone, and three or more share less of the work.
 */
VEMTO_API vemto_status vemto_pack_stream(vemto_read_fn read, void *read_context, uint64_t plain_size,
                                         vemto_write_fn write, void *write_context,
                                         const vemto_options *options, vemto_sizes *sizes);

/*
 * Expands the packed file that `read` gives into what `write` takes, with
 * the statuses of vemto_expand() (but VEMTO_OUTPUT_TOO_SMALL: the output
 * grows only as bytes are decoded) and of the callbacks; options.glued
 * takes glued files. The input is read to the end of the packed data and
 * a little further.
 */
VEMTO_API vemto_status vemto_expand_stream(vemto_read_fn read, void *read_context, vemto_write_fn write,
                                           void *write_context, const vemto_options *options,
                                           vemto_sizes *sizes);

/*
 * The same between open file descriptors: `in_fd` is read from its current
 * position, `out_fd` written and left open; the caller opens and closes
 * both. Packing measures a regular file from there to its end; any other
 * input (a pipe, a FIFO, a device, a file of /proc or /sys) is first read
 * whole into an unnamed temporary file in $TMPDIR (or /tmp), so that it
 * packs to the bytes of the same data in a regular file
 * (VEMTO_TEMPORARY_WRITE_ERROR when that file cannot be made or written).
 * Expanding reads `in_fd` to the end of the packed data and one byte
 * further: a byte there is VEMTO_TRAILING_DATA (options.glued: the next
 * packed file). A read interrupted by a signal is made again and a short
 * write continued; a pipe whose reader has gone is VEMTO_WRITE_ERROR, with
 * no signal raised. Statuses: VEMTO_READ_ERROR, VEMTO_WRITE_ERROR,
 * VEMTO_OUT_OF_MEMORY, VEMTO_INVALID_ARGUMENT (bad options) and the codec's,
 * as for vemto_pack() and vemto_expand().
 */
VEMTO_API vemto_status vemto_pack_fd(int in_fd, int out_fd, const vemto_options *options, vemto_sizes *sizes);
VEMTO_API vemto_status vemto_expand_fd(int in_fd, int out_fd, const vemto_options *options, vemto_sizes *sizes);

/*
 * Streaming handles, for data that arrives or leaves in pieces: a
 * vemto_packer or vemto_expander is created, fed its input in pieces of any
 * size with *_feed(), told that the input has ended with *_finish(), and
 * freed with *_free().
 *
 *  - Ownership: the caller owns the handle from *_new() until *_free(),
 *    and every buffer it passes; the handle keeps no pointer to one after
 *    a call returns. A packer holds under 512 KiB and an expander under
 *    128 KiB, allocated by *_new(), and nothing more however long the
 *    input.
 *  - Thread safety: a handle is used by one thread at a time; different
 *    handles are independent and may be used by threads at once.
 *  - The output is the same bytes, and the status the same, however the
 *    input is cut into pieces and however little room each call has; they
 *    are those of vemto_pack() and vemto_expand() (for the expander: the
 *    plain bytes decoded before any damage, and a packed file followed by
 *    more bytes is VEMTO_TRAILING_DATA).
 *  - A failure is returned by the call that gives the last of the output
 *    made before it; until then each call fills its room and returns
 *    VEMTO_OK (*_feed) or VEMTO_OUTPUT_TOO_SMALL (*_finish), as it does
 *    while all is well. A failure is final: every later call returns the
 *    same status and takes and gives nothing.
 *  - The progress function (see vemto_progress_fn), when not NULL, is
 *    called from inside *_feed() and *_finish().
 */
typedef struct vemto_packer vemto_packer;
typedef struct vemto_expander vemto_expander;

/*
 * A packer for `plain_size` plain bytes (the header holds the size, so it
 * is told first); NULL when no memory can be had. 2^32 bytes or more give
 * VEMTO_TOO_LARGE at the first feed or finish, with no output. Fed fewer
 * or more bytes than declared, it fails with VEMTO_INPUT_CHANGED; the
 * output so far is then no packed file.
 */
VEMTO_API vemto_packer *vemto_packer_new(uint64_t plain_size, vemto_progress_fn progress, void *context);

/*
 * Takes what it can of `input[0..input_size)` (*consumed bytes) and writes
 * what it can of the packed bytes into `output[0..output_capacity)`
 * (*produced bytes). VEMTO_OK while all is well: call again with the
 * input not consumed, and with fresh output room whenever *produced filled
 * it. Either count may be 0; NULL count pointers are allowed.
 */
VEMTO_API vemto_status vemto_packer_feed(vemto_packer *packer, const void *input, size_t input_size,
                                         size_t *consumed, void *output, size_t output_capacity,
                                         size_t *produced);

/*
 * No more input comes: writes the rest of the packed bytes into
 * `output[0..output_capacity)` (*produced bytes). VEMTO_OK once all of
 * them are written and the run has finished; VEMTO_OUTPUT_TOO_SMALL while more
 * remain (call again with fresh room); otherwise the failure. After it,
 * *_feed() takes no more input.
 */
VEMTO_API vemto_status vemto_packer_finish(vemto_packer *packer, void *output, size_t output_capacity,
                                           size_t *produced);

/*
 * A packer as vemto_packer_new(), with `options` (NULL for the defaults;
 * its progress and memory are used, threads and glued ignored). NULL when
 * no memory can be had or the options are bad.
 */
VEMTO_API vemto_packer *vemto_packer_new_with_options(uint64_t plain_size, const vemto_options *options);

/*
 * The run so far: its status (VEMTO_OK while all is well; a failure may be
 * known here before the call that gives the last output before it returns
 * it), and in *sizes (may be NULL) the plain bytes coded and the packed
 * bytes given out. VEMTO_INVALID_ARGUMENT for NULL.
 */
VEMTO_API vemto_status vemto_packer_sizes(const vemto_packer *packer, vemto_sizes *sizes);

/* Nonzero once the run has ended and all of its output has been given;
   0 before, and for NULL. */
VEMTO_API int vemto_packer_finished(const vemto_packer *packer);

/* Frees the packer; NULL is allowed. */
VEMTO_API void vemto_packer_free(vemto_packer *packer);

/* An expander; NULL when no memory can be had. */
VEMTO_API vemto_expander *vemto_expander_new(vemto_progress_fn progress, void *context);

/*
 * An expander for packed files glued one after another (`cat a b > ab`):
 * once a file's end is proven, the bytes after it are expanded as one more
 * packed file, and the plain bytes of all of them come out in order. Bytes
 * after a whole file that are not a whole packed file themselves are
 * VEMTO_TRAILING_DATA: either more bytes follow a complete packed file or
 * the input is damaged, and the plain bytes given out may not be right.
 * Progress counts the plain bytes of all the files so far. NULL when no
 * memory can be had.
 */
VEMTO_API vemto_expander *vemto_expander_new_glued(vemto_progress_fn progress, void *context);

/*
 * As vemto_packer_feed(), for packed bytes in and plain bytes out. A
 * failure found in the bytes fed so far (damage, trailing data) is
 * returned as soon as it is found, after the plain bytes before it.
 */
VEMTO_API vemto_status vemto_expander_feed(vemto_expander *expander, const void *input, size_t input_size,
                                           size_t *consumed, void *output, size_t output_capacity,
                                           size_t *produced);

/*
 * As vemto_packer_finish(). Only the end of the input tells a whole
 * packed file from one cut short, so an expander's run finishes only here
 * (or at a failure).
 */
VEMTO_API vemto_status vemto_expander_finish(vemto_expander *expander, void *output, size_t output_capacity,
                                             size_t *produced);

/*
 * Once the packed file's end is proven (vemto_expander_finish() returned
 * VEMTO_OK, or a call returned VEMTO_TRAILING_DATA): its size, header
 * included, exactly, so that the input fed after that many bytes is what
 * follows it (such as another packed file glued on). 0 before then, and
 * for NULL.
 */
VEMTO_API uint64_t vemto_expander_packed_size(const vemto_expander *expander);

/*
 * An expander as vemto_expander_new(), or vemto_expander_new_glued() when
 * options.glued is set, with the options' progress and memory (threads
 * ignored). NULL when no memory can be had or the options are bad.
 */
VEMTO_API vemto_expander *vemto_expander_new_with_options(const vemto_options *options);

/* As vemto_packer_sizes(): the status so far, the plain bytes given out and
   the packed bytes decoded. */
VEMTO_API vemto_status vemto_expander_sizes(const vemto_expander *expander, vemto_sizes *sizes);

/* As vemto_packer_finished(). */
VEMTO_API int vemto_expander_finished(const vemto_expander *expander);

/* Frees the expander; NULL is allowed. */
VEMTO_API void vemto_expander_free(vemto_expander *expander);

/*
 * Files, by name: one file packed into another, or expanded, with the same
 * rules for the file to write as the `vemto` program (vemto(1), "FILES"),
 * so that a front end never writes them again:
 *  - an existing regular file is replaced only by a complete, flushed and
 *    closed result of this call, by a temporary file renamed over it, or
 *    copied over its bytes where its name cannot take a rename (hard links,
 *    a folder that takes no new file, a sticky folder, a bind mount); it
 *    keeps its permission bits (never set-user-ID or set-group-ID), and
 *    its owner and group where the process may set them;
 *  - a symbolic link stays a link, and the file it reaches is written;
 *  - a new file gets the permission bits of a regular file to read (0666
 *    for anything else) under the umask, and is created exclusively;
 *  - a device, terminal or FIFO is written directly;
 *  - on any failure the old file is as it was, and the call removes only
 *    what it made (its temporary file, its new file), and only while the
 *    name still reaches that very file.
 * An input of unknown size (a pipe, say) is held in an unnamed temporary
 * file in $TMPDIR (or /tmp) first, so that it packs to the bytes of a
 * regular file.
 *
 * A NULL path is the process's standard input (descriptor 0) or standard
 * output (descriptor 1), written directly and never closed; another open
 * descriptor N is reached as "/dev/fd/N". Nothing is printed, and the
 * process is never ended. The call returns the status also stored in
 * result->status. Thread safety: calls on different files may run at once,
 * except that only one call at a time per process may set handle_signals.
 */
typedef enum vemto_file_role {
  VEMTO_FILE_NONE = 0,            /* no file failed (or memory ran out) */
  VEMTO_FILE_INPUT = 1,           /* the file to read */
  VEMTO_FILE_OUTPUT = 2,          /* the file to write */
  VEMTO_FILE_TEMPORARY_FOLDER = 3 /* the temporary folder ($TMPDIR, or /tmp) */
} vemto_file_role;

/*
 * The options of a file call. Zeroed, with struct_size set, it asks for the
 * safe defaults: one packing thread, an existing output refused,
 * no partial output kept, no signals touched, no times copied, no progress.
 * NULL options are those defaults. Fields may be added at the end in later
 * versions: struct_size tells the library which ones the caller knows.
 */
typedef struct vemto_file_options {
  /* sizeof(vemto_file_options) as the caller was compiled with; a size
     larger than the library knows, or smaller than this field's end, is
     VEMTO_INVALID_ARGUMENT. */
  size_t struct_size;
  /* Packing threads: 0 or 1 = the calling thread alone (the library
     starts no thread unless asked); VEMTO_THREADS_AUTOMATIC = one per core
     the process may run on, at most 8; a larger number that many, at most
     32. The packed bytes are the same for every value. Expanding always
     uses one. */
  unsigned threads;
  /* Nonzero: an existing regular file to write is replaced. Zero: it is
     refused with VEMTO_OUTPUT_EXISTS before anything is read or written
     (devices, terminals and FIFOs are written either way). */
  int replace_existing;
  /* Nonzero: a failed expansion keeps the new file it made, holding the
     plain bytes expanded before the failure (as `vemto d` does). Zero: it
     is removed. A failed packing never keeps a new file; an existing file
     is never changed by a failure. */
  int keep_partial_output;
  /* Nonzero: for the call's duration, the signals that would end the
     process (SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2,
     SIGALRM and the like) remove the call's unfinished file and then end
     the process as the signal would, and SIGXFSZ is ignored so that a file
     size limit is VEMTO_WRITE_ERROR (errno EFBIG). For front-end programs;
     a library host (a language runtime) leaves it zero and keeps its own
     signal handling. */
  int handle_signals;
  /* Nonzero: the file written gets the access and modification times of a
     regular file to read. */
  int copy_times;
  /* When not NULL, called with progress_context, the plain bytes done and
     the total, as for the streaming handles (see vemto_progress_fn); it
     must return normally and not call back into the library for the same
     files. */
  vemto_progress_fn progress;
  void *progress_context;
  /* The host's memory for the codec's buffers, as in vemto_options (both
     NULL for malloc() and free()). */
  vemto_allocate_fn allocate;
  vemto_release_fn release;
  void *allocator_context;
} vemto_file_options;

/* The outcome of a file call, beyond its status. */
typedef struct vemto_file_result {
  /* Set by the caller to sizeof(vemto_file_result); the library writes no
     byte past it. */
  size_t struct_size;
  /* The status the call returned. */
  vemto_status status;
  /* The errno of the system's failure (ENOENT, ENOSPC, EACCES, EFBIG...),
     for strerror(); 0 when the failure is not the system's (damaged data,
     say) or is unknown. */
  int error;
  /* Which file the failure belongs to. */
  vemto_file_role failed_file;
  /* The plain bytes read (packing) or written (expanding), and the packed
     bytes written (packing), header included. */
  uint64_t plain_size;
  uint64_t packed_size;
} vemto_file_result;

/*
 * Packs the file `input_path` into `output_path`. Refusals, before anything
 * is written: VEMTO_READ_ERROR with the input as failed_file (it cannot be
 * opened, or is a folder: error EISDIR), VEMTO_TOO_LARGE (a regular file of
 * 2^32 bytes or more), VEMTO_SAME_FILE, VEMTO_OUTPUT_EXISTS, and
 * VEMTO_WRITE_ERROR with the output as failed_file (it cannot be created or
 * opened). Then the codec's failures, as for vemto_pack(), and
 * VEMTO_TEMPORARY_WRITE_ERROR when the temporary folder fails.
 */
VEMTO_API vemto_status vemto_pack_file(const char *input_path, const char *output_path,
                                       const vemto_file_options *options, vemto_file_result *result);

/*
 * Expands the packed file `input_path` into `output_path`, with the
 * refusals and failures of vemto_pack_file() (but VEMTO_TOO_LARGE) and
 * those of vemto_expand(): VEMTO_DAMAGED, VEMTO_TRAILING_DATA, and
 * VEMTO_READ_ERROR for a file shorter than its header.
 */
VEMTO_API vemto_status vemto_expand_file(const char *input_path, const char *output_path,
                                         const vemto_file_options *options, vemto_file_result *result);

/*
 * A file to write whose bytes come from the caller, piece by piece (a
 * language's file object, say), by the same rules as the file calls above:
 * vemto_output_open() opens what `path` reaches, the caller writes the
 * bytes to vemto_output_fd(), and vemto_output_finish() makes them the
 * file's content, or vemto_output_abandon() gives the run up.
 *
 *  - Ownership: the caller owns the handle from vemto_output_open() until
 *    it ends it with exactly one call of vemto_output_finish() or
 *    vemto_output_abandon(), which both free it, whatever the outcome. The
 *    descriptor belongs to the handle: the caller never closes it.
 *  - Of the options, replace_existing, keep_partial_output (a new file
 *    this run made stays after vemto_output_abandon()) and handle_signals
 *    (from the open until the handle ends) apply; the others are for the
 *    calls that read a file. NULL options are the defaults (an existing
 *    regular file refused: an exclusive create).
 *  - Thread safety: a handle is used by one thread at a time; different
 *    handles are independent, but only one at a time per process may set
 *    handle_signals.
 */
typedef struct vemto_output vemto_output;

/*
 * Opens `path` for writing and stores the handle in *output (NULL on any
 * failure). A new file gets `new_file_mode`'s permission bits (0777 of
 * them; never set-user-ID, set-group-ID or sticky) under the umask.
 * Refusals, with nothing left behind: VEMTO_OUTPUT_EXISTS (an existing
 * regular file, when replace_existing is zero; error EEXIST),
 * VEMTO_WRITE_ERROR with the output as failed_file (it cannot be created or
 * opened, or is a folder: error EISDIR), VEMTO_TEMPORARY_WRITE_ERROR (the
 * temporary folder that a file with several names is finished in),
 * VEMTO_OUT_OF_MEMORY, and VEMTO_INVALID_ARGUMENT (a NULL path or output,
 * or bad options). Opening a FIFO waits for a reader.
 */
VEMTO_API vemto_status vemto_output_open(const char *path, const vemto_file_options *options,
                                         unsigned new_file_mode, vemto_output **output,
                                         vemto_file_result *result);

/* The descriptor to write the bytes to; -1 for NULL. */
VEMTO_API int vemto_output_fd(const vemto_output *output);

/*
 * The access and modification times, in nanoseconds since the epoch, that
 * vemto_output_finish() gives a file it made or replaced (not a device or
 * FIFO). NULL is allowed.
 */
VEMTO_API void vemto_output_set_times(vemto_output *output, int64_t access_ns, int64_t modification_ns);

/*
 * Makes the bytes written the file's content (flushed and closed; renamed
 * over, or copied over, an existing file) and frees the handle. On
 * VEMTO_WRITE_ERROR (with error) the old file is as it was and the run is
 * given up as by vemto_output_abandon(). VEMTO_INVALID_ARGUMENT for NULL.
 */
VEMTO_API vemto_status vemto_output_finish(vemto_output *output, vemto_file_result *result);

/*
 * Gives the run up and frees the handle: its temporary file, or the new
 * file it made (unless keep_partial_output), is removed while the name
 * still reaches that very file; an existing file is untouched. NULL is
 * allowed.
 */
VEMTO_API void vemto_output_abandon(vemto_output *output);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VEMTO_H */
