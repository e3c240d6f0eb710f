// SPDX-License-Identifier: MIT
// The extension module `vemto._vemto`: whole-buffer packing and expanding
// over the C interface, straight into Python bytes objects, with the GIL
// released while the codec runs. The package `vemto` (vemto/__init__.py)
// builds the public interface on it.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vemto.h>

namespace py = pybind11;

namespace {

PyObject* error_type = nullptr;  // vemto.VemtoError, made once at import

// Raises VemtoError(message) with its `status` set to the C status code.
[[noreturn]] void raise_failure(vemto_status status) {
  py::object error = py::reinterpret_borrow<py::object>(error_type)(vemto_status_message(status));
  error.attr("status") = static_cast<int>(status);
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

py::bytes compress(const py::object& data) {
  const Bytes plain(data);
  const std::uint64_t bound = vemto_packed_size_bound(plain.size());
  if (bound == 0) raise_failure(VEMTO_TOO_LARGE);
  Output packed(bound);
  std::size_t packed_size = 0;
  vemto_status status;
  {
    py::gil_scoped_release unlocked;
    status = vemto_pack(plain.data(), plain.size(), packed.data(), packed.size(), &packed_size);
  }
  if (status != VEMTO_OK) raise_failure(status);
  return packed.take(packed_size);
}

py::bytes decompress(const py::object& data) {
  const Bytes packed(data);
  std::uint64_t announced = 0;
  const vemto_status header = vemto_plain_size_of(packed.data(), packed.size(), &announced);
  if (header != VEMTO_OK) raise_failure(header);
  Output plain(announced);
  std::size_t plain_size = 0;
  vemto_status status;
  {
    py::gil_scoped_release unlocked;
    status = vemto_expand(packed.data(), packed.size(), plain.data(), plain.size(), &plain_size);
  }
  if (status != VEMTO_OK) raise_failure(status);
  return plain.take(plain_size);
}

std::uint64_t plain_size_of(const py::object& data) {
  const Bytes packed(data);
  std::uint64_t announced = 0;
  const vemto_status status = vemto_plain_size_of(packed.data(), packed.size(), &announced);
  if (status != VEMTO_OK) raise_failure(status);
  return announced;
}

}  // namespace

PYBIND11_MODULE(_vemto, module) {
  module.doc() = "The vemto codec on whole buffers; use the package vemto instead.";
  error_type = PyErr_NewExceptionWithDoc(
      "vemto.VemtoError",
      "A failure of the vemto codec. str() is the library's message, such as\n"
      "'Damaged Packed File'; `status` is the library's status code.",
      nullptr, nullptr);
  if (error_type == nullptr) throw py::error_already_set();
  module.add_object("VemtoError", py::reinterpret_borrow<py::object>(error_type));

  module.def("compress", &compress, py::arg("data"),
             "Packs the bytes of `data` (any object with the buffer protocol) and\n"
             "returns the packed file: the bytes that `vemto e` writes.");
  module.def("decompress", &decompress, py::arg("data"),
             "Expands the packed file `data` (any object with the buffer protocol)\n"
             "and returns the plain bytes. Raises VemtoError if it is damaged.");
  module.def("plain_size_of", &plain_size_of, py::arg("data"),
             "The plain size that the header of the packed file `data` announces,\n"
             "read without expanding. Raises VemtoError for less than 4 bytes.");
  module.def("packed_size_bound", &vemto_packed_size_bound, py::arg("plain_size"),
             "The largest packed size that `plain_size` plain bytes can pack to;\n"
             "0 for 2**32 bytes or more, which cannot be packed.");
  module.def("library_version", [] { return vemto_version_string(); },
             "The version of the libvemto the module runs with.");
}
