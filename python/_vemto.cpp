// SPDX-License-Identifier: MIT
// The extension module `vemto._vemto`: whole-buffer packing over the C
// interface, straight into a Python bytes object, and the C streaming
// handles as the classes Packer and Expander, with the GIL released while
// the codec runs, and the C output handle as the class Output, through
// which the package writes every file to a path. (Expanding grows its output as bytes are decoded, through
// an Expander: a header's claim is no size to allocate.) The package `vemto` (vemto/__init__.py)
// builds the public interface on it.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vemto.h>

namespace py = pybind11;

namespace {

PyObject* error_type = nullptr;  // vemto.VemtoError, made once at import

// Raises VemtoError(message) with its `status` set to the C status code.
[[noreturn]] void raise_failure(vemto_status status) {
  py::object error = py::reinterpret_borrow<py::object>(error_type)(vemto_status_message(status));
  error.attr("status") = static_cast<int>(status);
  error.attr("partial") = py::bytes();
  PyErr_SetObject(error_type, error.ptr());
  throw py::error_already_set();
}

// A contiguous read-only view of any object with the buffer protocol.
class Bytes {
 public:
  explicit Bytes(const py::object& object) {
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  }
  ~Bytes() { PyBuffer_Release(&view_); }
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;

  const void* data() const { return view_.buf; }
  std::size_t size() const { return static_cast<std::size_t>(view_.len); }

 private:
  Py_buffer view_{};
};

// A new bytes object of `size` bytes, to be filled and then cut to the
// length used.
class Output {
 public:
  explicit Output(std::uint64_t size) {
    if (size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
    object_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (object_ == nullptr) throw py::error_already_set();
  }
  ~Output() { Py_XDECREF(object_); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  char* data() { return PyBytes_AS_STRING(object_); }
  std::size_t size() const { return static_cast<std::size_t>(PyBytes_GET_SIZE(object_)); }

  py::bytes take(std::size_t used) {
    if (used != size() && _PyBytes_Resize(&object_, static_cast<Py_ssize_t>(used)) != 0) {
      object_ = nullptr;
      throw py::error_already_set();
    }
    PyObject* object = object_;
    object_ = nullptr;
    return py::reinterpret_steal<py::bytes>(object);
  }

 private:
  PyObject* object_ = nullptr;
};

py::bytes compress(const py::object& data, unsigned threads) {
  const Bytes plain(data);
  const std::uint64_t bound = vemto_packed_size_bound(plain.size());
  if (bound == 0) raise_failure(VEMTO_TOO_LARGE);
  Output packed(bound);
  std::size_t packed_size = 0;
  vemto_status status;
  {
    py::gil_scoped_release unlocked;
    vemto_options options{};
    options.struct_size = sizeof options;
    options.threads = threads;
    status = vemto_pack_with_options(plain.data(), plain.size(), packed.data(), packed.size(), &packed_size,
                                     &options);
  }
  if (status != VEMTO_OK) raise_failure(status);
  return packed.take(packed_size);
}

std::uint64_t plain_size_of(const py::object& data) {
  const Bytes packed(data);
  std::uint64_t announced = 0;
  const vemto_status status = vemto_plain_size_of(packed.data(), packed.size(), &announced);
  if (status != VEMTO_OK) raise_failure(status);
  return announced;
}

// The C streaming functions of one direction.
struct PackerCalls {
  using Handle = vemto_packer;
  static constexpr auto feed = vemto_packer_feed;
  static constexpr auto finish = vemto_packer_finish;
  static constexpr auto free = vemto_packer_free;
};

struct ExpanderCalls {
  using Handle = vemto_expander;
  static constexpr auto feed = vemto_expander_feed;
  static constexpr auto finish = vemto_expander_finish;
  static constexpr auto free = vemto_expander_free;
};

// A streaming handle, with a lock of its own: calls from several threads
// on one object take turns (the GIL is released while the codec runs, so
// nothing else would keep them apart), and different objects run at once.
// feed() and finish() return the output they made, the C status and the
// input taken; at most `max_length` bytes of output (all there is, if
// negative), the rest kept for the next call. A failure is final, and the
// output made before it is returned with it.
template <class Calls>
class Stream {
 public:
  explicit Stream(typename Calls::Handle* handle) : handle_(handle) {
    if (handle_ == nullptr) raise_failure(VEMTO_OUT_OF_MEMORY);
  }
  ~Stream() { Calls::free(handle_); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  py::tuple feed(const py::object& data, Py_ssize_t max_length) {
    const Bytes input(data);
    std::string out;
    vemto_status status = VEMTO_OK;
    std::size_t taken = 0;
    {
      py::gil_scoped_release unlocked;
      const std::lock_guard<std::mutex> turn(lock_);
      const auto* next = static_cast<const unsigned char*>(input.data());
      std::size_t left = input.size();
      for (;;) {
        const std::size_t room = piece(out.size(), max_length);
        if (room == 0) break;
        const std::size_t had = out.size();
        out.resize(had + room);
        std::size_t consumed = 0;
        std::size_t produced = 0;
        status = Calls::feed(handle_, next, left, &consumed, out.data() + had, room, &produced);
        out.resize(had + produced);
        keep_tail(next, consumed);
        next += consumed;
        left -= consumed;
        taken += consumed;
        // Room left over with all the input taken: nothing more for now.
        if (status != VEMTO_OK || (left == 0 && produced < room)) break;
      }
    }
    return py::make_tuple(py::bytes(out), static_cast<int>(status), taken);
  }

  py::tuple finish(Py_ssize_t max_length) {
    std::string out;
    vemto_status status = VEMTO_OK;
    {
      py::gil_scoped_release unlocked;
      const std::lock_guard<std::mutex> turn(lock_);
      for (;;) {
        const std::size_t room = piece(out.size(), max_length);
        if (room == 0) {
          status = VEMTO_OUTPUT_TOO_SMALL;
          break;
        }
        const std::size_t had = out.size();
        out.resize(had + room);
        std::size_t produced = 0;
        status = Calls::finish(handle_, out.data() + had, room, &produced);
        out.resize(had + produced);
        if (status != VEMTO_OUTPUT_TOO_SMALL) break;
      }
    }
    return py::make_tuple(py::bytes(out), static_cast<int>(status));
  }

  // For an expander whose packed file has ended (VEMTO_OK from finish, or
  // VEMTO_TRAILING_DATA): the bytes it was fed after that file's end.
  py::bytes unused_data() {
    std::string unused;
    {
      py::gil_scoped_release unlocked;
      const std::lock_guard<std::mutex> turn(lock_);
      const std::uint64_t end = vemto_expander_packed_size(handle_);
      const std::uint64_t after = fed_ > end ? fed_ - end : 0;
      // The handle holds at most its input buffer past the end, far less
      // than the tail kept.
      if (after <= tail_.size()) unused.assign(tail_, tail_.size() - after, after);
    }
    return py::bytes(unused);
  }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;
  // More than the input a handle holds (64 KiB) and the bytes its reader
  // takes past the end.
  static constexpr std::size_t kTail = 2 * 64 * 1024;

  static std::size_t piece(std::size_t made, Py_ssize_t max_length) {
    if (max_length < 0) return kPiece;
    const auto most = static_cast<std::size_t>(max_length);
    return made >= most ? 0 : std::min(kPiece, most - made);
  }

  void keep_tail(const unsigned char* bytes, std::size_t count) {
    fed_ += count;
    if constexpr (std::is_same_v<Calls, ExpanderCalls>) {
      if (count >= kTail) {
        tail_.assign(reinterpret_cast<const char*>(bytes + count - kTail), kTail);
      } else {
        tail_.append(reinterpret_cast<const char*>(bytes), count);
        if (tail_.size() > 2 * kTail) tail_.erase(0, tail_.size() - kTail);
      }
    }
  }

  std::mutex lock_;
  typename Calls::Handle* handle_;
  std::uint64_t fed_ = 0;
  std::string tail_;
};

using Packer = Stream<PackerCalls>;
using Expander = Stream<ExpanderCalls>;

template <class Class>
void define_stream(py::class_<Class>& stream) {
  stream.def("feed", &Class::feed, py::arg("data"), py::arg("max_length") = -1,
             "Takes what it can of `data` (any object with the buffer protocol);\n"
             "returns (the output made, at most max_length bytes if that is not\n"
             "negative; the C status, 0 while all is well; the input bytes taken).");
  stream.def("finish", &Class::finish, py::arg("max_length") = -1,
             "Ends the input; returns (the rest of the output, at most max_length\n"
             "bytes; the C status: 0 once the run is over and sound, 64 while\n"
             "more output waits).");
}


// A file to write by the library's rules (vemto.h, vemto_output_open):
// opened at construction, its bytes written by the caller to fileno(), and
// ended by finish() or abandon(), or by the destructor, which abandons. The
// GIL is released around every call that may block (opening a FIFO waits
// for a reader; finishing flushes to the disk and may copy); a lock of its
// own keeps two threads from ending one handle twice.
class FileOutput {
 public:
  FileOutput(const py::object& path, unsigned new_mode, bool replace, bool keep_partial)
      : path_(py::module_::import("os").attr("fspath")(path)) {
    const std::string name = py::module_::import("os").attr("fsencode")(path_).cast<std::string>();
    if (name.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    vemto_file_options options{};
    options.struct_size = sizeof options;
    options.replace_existing = replace ? 1 : 0;
    options.keep_partial_output = keep_partial ? 1 : 0;
    vemto_file_result result = fresh_result();
    vemto_status status;
    {
      py::gil_scoped_release unlocked;
      status = vemto_output_open(name.c_str(), &options, new_mode, &handle_, &result);
    }
    if (status != VEMTO_OK) raise_file_failure(result);
  }
  ~FileOutput() {
    vemto_output* handle = take();
    if (handle == nullptr) return;
    py::gil_scoped_release unlocked;
    vemto_output_abandon(handle);
  }
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  int fileno() {
    const std::lock_guard<std::mutex> turn(lock_);
    if (handle_ == nullptr) throw py::value_error("I/O operation on a finished output");
    return vemto_output_fd(handle_);
  }

  void set_times(std::int64_t access_ns, std::int64_t modification_ns) {
    const std::lock_guard<std::mutex> turn(lock_);
    if (handle_ == nullptr) throw py::value_error("I/O operation on a finished output");
    vemto_output_set_times(handle_, access_ns, modification_ns);
  }

  void finish() {
    vemto_output* handle = take();
    if (handle == nullptr) throw py::value_error("I/O operation on a finished output");
    vemto_file_result result = fresh_result();
    vemto_status status;
    {
      py::gil_scoped_release unlocked;
      status = vemto_output_finish(handle, &result);
    }
    if (status != VEMTO_OK) raise_file_failure(result);
  }

  void abandon() {
    vemto_output* handle = take();
    if (handle == nullptr) return;
    py::gil_scoped_release unlocked;
    vemto_output_abandon(handle);
  }

 private:
  static vemto_file_result fresh_result() {
    vemto_file_result result{};
    result.struct_size = sizeof result;
    return result;
  }

  vemto_output* take() {
    const std::lock_guard<std::mutex> turn(lock_);
    return std::exchange(handle_, nullptr);
  }

  // The system's failure as the OSError subclass of its errno, naming the
  // path; anything else as the codec's failures are raised.
  [[noreturn]] void raise_file_failure(const vemto_file_result& result) {
    if (result.error != 0) {
      errno = result.error;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path_.ptr());
      throw py::error_already_set();
    }
    if (result.status == VEMTO_OUT_OF_MEMORY) throw std::bad_alloc();
    raise_failure(result.status);
  }

  py::object path_;
  std::mutex lock_;
  vemto_output* handle_ = nullptr;
};

}  // namespace

PYBIND11_MODULE(_vemto, module) {
  module.doc() = "The vemto codec on whole buffers; use the package vemto instead.";
  error_type = PyErr_NewExceptionWithDoc(
      "vemto.VemtoError",
      "Data that is no sound packed file (damaged, cut short, followed by\n"
      "bytes that are no packed file), or a failure of the codec itself.\n"
      "str() is the library's message, such as 'Damaged Packed File';\n"
      "`status` is the library's status code and `partial` the plain bytes\n"
      "decoded before the fault. The system's failures raise OSError.",
      nullptr, nullptr);
  if (error_type == nullptr) throw py::error_already_set();
  module.add_object("VemtoError", py::reinterpret_borrow<py::object>(error_type));

  module.attr("THREADS_AUTOMATIC") = VEMTO_THREADS_AUTOMATIC;
  module.def("compress", &compress, py::arg("data"), py::kw_only(), py::arg("threads") = 1u,
             "Packs the bytes of `data` (any object with the buffer protocol) and\n"
             "returns the packed file: the bytes that `vemto e` writes. `threads`:\n"
             "1 (the default) packs on the calling thread, THREADS_AUTOMATIC on one\n"
             "per core (at most 8); the bytes are the same. Raises VemtoError for\n"
             "2**32 bytes or more, MemoryError when no memory can be had for the\n"
             "result.");
  module.def("plain_size_of", &plain_size_of, py::arg("data"),
             "The plain size that the header of the packed file `data` announces,\n"
             "read without expanding. Raises VemtoError for less than 4 bytes.");
  module.def("packed_size_bound", &vemto_packed_size_bound, py::arg("plain_size"),
             "The largest packed size that `plain_size` plain bytes can pack to;\n"
             "0 for 2**32 bytes or more, which cannot be packed.");
  module.def("library_version", [] { return vemto_version_string(); },
             "The version of the libvemto the module runs with.");
  module.def("status_message", [](int status) { return vemto_status_message(static_cast<vemto_status>(status)); },
             py::arg("status"), "The library's message for a C status code.");

  py::class_<Packer> packer(module, "Packer",
                            "The C streaming packer: told the plain size first, fed the plain\n"
                            "bytes in pieces.");
  packer.def(py::init([](std::uint64_t plain_size) {
               return new Packer(vemto_packer_new(plain_size, nullptr, nullptr));
             }),
             py::arg("plain_size"));
  define_stream(packer);
  py::class_<Expander> expander(module, "Expander",
                                "The C streaming expander: fed a packed file in pieces.");
  expander.def(py::init([] { return new Expander(vemto_expander_new(nullptr, nullptr)); }));
  define_stream(expander);
  py::class_<FileOutput>(module, "Output",
                         "A file to write by the library's rules for files: opened at once\n"
                         "(OSError, FileExistsError when `replace` is false and a regular\n"
                         "file is there), written through fileno(), made the file's content\n"
                         "by finish() (OSError, the old file left as it was) or given up by\n"
                         "abandon() or when the object goes.")
      .def(py::init<const py::object&, unsigned, bool, bool>(), py::arg("path"), py::arg("new_mode"),
           py::arg("replace"), py::arg("keep_partial") = false)
      .def("fileno", &FileOutput::fileno, "The descriptor to write the bytes to; the object closes it.")
      .def("set_times", &FileOutput::set_times, py::arg("access_ns"), py::arg("modification_ns"),
           "The times that finish() gives a file it made or replaced.")
      .def("finish", &FileOutput::finish, "Makes the bytes written the file's content.")
      .def("abandon", &FileOutput::abandon, "Gives the run up: only what it made is removed.");
  expander.def("unused_data", &Expander::unused_data,
               "Once the packed file has ended: the bytes fed after its end.");
}
