/*
 * Carries out one row's action on the device and the store, and keeps the dialog's two lists in
 * step. RunRowAction touches neither list: the caller reports a success through ActionDone, which
 * updates the statuses. Searches rebuild the shown list from the snapshot, so an index counts only
 * until the next Search or SetRows.
 */
#include "core/certs/workstation_certs.h"

#include "core/certs/binding.h"
#include "core/certs/cert_file.h"
#include "core/device/wrappers.h"
#include "core/util/files.h"
#include "core/util/text.h"

namespace fennik {
namespace {

// Lower case for the search: ASCII letters, and the capitals of Latin-1 (U+00C0 to U+00DE but U+00D7) as
// UTF-8 writes them, so that "JOÃO" finds "joão".
std::string SearchCase(std::string_view text) {
  std::string out = ToLower(text);
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    const auto lead = static_cast<unsigned char>(out[i]), next = static_cast<unsigned char>(out[i + 1]);
    // "Ã" is the bytes C3 83 and becomes C3 A3, "ã". 97 is the multiplication sign, which has no
    // lower case.
    if (lead == 0xC3 && next >= 0x80 && next <= 0x9E && next != 0x97) out[i + 1] = static_cast<char>(next + 0x20);
  }
  return out;
}

}  // namespace

RowActionResult RunRowAction(RowAction action, std::string_view name, std::string_view owner) {
  RowActionResult result;
  const DeviceObjectNames names = BuildDeviceObjectNames(name, owner);
  {
    DeviceSession session;
    if (OpenSessionFromIni(session) != 0) return result;
    // On this return cache_file is still empty, so a viewer is not given an older file.
    if (ReadDeviceObjectToFile(session.get(), names.certificate, names.key_path) != 0) return result;
  }
  result.cache_file = GetCertificateFilePath(names.key_path);
  switch (action) {
    case RowAction::kView:
      result.ok = true;
      break;
    case RowAction::kEnable:
      result.ok = AddCertificateToStore(result.cache_file, "MY", names.key_path) == kStoreDone;
      break;
    case RowAction::kDisable:
      result.ok = RemoveCertificateFromStore(result.cache_file, "MY") == kStoreDone;
      break;
  }
  return result;
}

void WorkstationCertificates::SetRows(std::vector<DeviceCertificateRow> rows) {
  snapshot_ = std::move(rows);
  shown_ = snapshot_;
}

bool WorkstationCertificates::Search(std::string_view text) {
  // An empty snapshot leaves shown_ alone and tells the caller that there was nothing to search.
  if (snapshot_.empty()) return false;
  const std::string wanted = SearchCase(text);
  shown_.clear();
  for (const DeviceCertificateRow &row : snapshot_) {
    for (const std::string &column : row.columns()) {
      if (SearchCase(column).find(wanted) != std::string::npos) {
        shown_.push_back(row);
        // One matching column is enough; going on would add the row again for each further match.
        break;
      }
    }
  }
  return true;
}

WorkstationCertificates::Buttons WorkstationCertificates::ButtonsFor(size_t index) const {
  // An index past the end counts as not enabled, so it gets the enable button and not the disable
  // one.
  const bool enabled = index < shown_.size() && shown_[index].status == kEnabledStatus;
  return {!enabled, enabled};
}

std::vector<size_t> WorkstationCertificates::RowsFor(RowAction action) const {
  const std::string_view wanted = action == RowAction::kEnable ? kDisabledStatus : kEnabledStatus;
  std::vector<size_t> rows;
  for (size_t i = 0; i < shown_.size(); ++i) {
    // Viewing has no action on all rows, so kView gives an empty list.
    if (action != RowAction::kView && shown_[i].status == wanted) rows.push_back(i);
  }
  return rows;
}

void WorkstationCertificates::ActionDone(size_t index, RowAction action) {
  if (index >= shown_.size() || action == RowAction::kView) return;
  const std::string status(action == RowAction::kEnable ? kEnabledStatus : kDisabledStatus);
  DeviceCertificateRow &row = shown_[index];
  row.status = status;
  // shown_ holds copies, so the snapshot needs the same change, or the next Search would bring the
  // old status back. The row keeps its place even when its new status no longer fits the search,
  // so indexes from RowsFor stay good while a caller works through them.
  for (DeviceCertificateRow &s : snapshot_) {
    if (s.certificate == row.certificate && s.owner == row.owner && s.object == row.object) s.status = status;
  }
}

}  // namespace fennik
