// SPDX-License-Identifier: MIT
// The one list of the codec's outcomes: for each Status, the number the C
// interface gives it (include/vemto.h, 0..63) and the text the program
// prints for it. message() and the C interface both read it; a test holds
// the header's comments to it.
#pragma once

#include <cstddef>
#include <iterator>

#include "vemto/vemto.hpp"

namespace vemto {

struct StatusEntry {
  Status status;
  int number;        // its vemto_status
  const char* text;  // zero-terminated, for the C interface too
};

// In the order of the Status values.
inline constexpr StatusEntry kStatusTable[] = {
    {Status::ok, 0, "OK"},
    {Status::read_error, 1, "Read Error"},
    {Status::write_error, 2, "Write Error"},
    {Status::damaged, 3, "Damaged Packed File"},
    {Status::input_changed, 4, "Input Changed While Packing"},
    {Status::too_large, 5, "Input Too Large"},
    {Status::trailing_data, 7, "Trailing Data After Packed File"},
    {Status::out_of_memory, 6, "Out of Memory"},
    {Status::temporary_write_error, 8, "Temporary Folder Write Error"},
};

// The text for a value that no table lists.
inline constexpr const char* kUnknownStatusText = "Unknown Error";

constexpr bool lists_every_status_in_order() {
  for (std::size_t i = 0; i < std::size(kStatusTable); ++i) {
    if (static_cast<std::size_t>(kStatusTable[i].status) != i) return false;
  }
  return static_cast<std::size_t>(Status::temporary_write_error) + 1 == std::size(kStatusTable);
}
static_assert(lists_every_status_in_order(), "a new Status needs its row in kStatusTable");

// The row of a status, or nullptr for a value outside the enumeration.
constexpr const StatusEntry* status_entry(Status status) {
  const auto index = static_cast<std::size_t>(status);
  return index < std::size(kStatusTable) ? &kStatusTable[index] : nullptr;
}

// The row whose C number is `number`, or nullptr.
constexpr const StatusEntry* status_entry_of_number(int number) {
  for (const StatusEntry& entry : kStatusTable) {
    if (entry.number == number) return &entry;
  }
  return nullptr;
}

}  // namespace vemto
