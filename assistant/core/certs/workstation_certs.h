// The rules of the workstation certificates dialog (enable, disable, all of them, search, view) over the
// device certificate list, and the device work of one row's action.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/certs/device_certificate_list.h"

namespace fennik {

enum class RowAction { kView, kEnable, kDisable };

struct RowActionResult {
  bool ok = false;
  std::string cache_file;  // the certificate read from the device (for the viewer)
};

// One row's action (device work: run it off the GUI thread): the certificate object of the row's name
// and owner text (columns 4 and 3) is read afresh into its cache file; then viewing needs nothing more,
// enabling binds it (`AddCertificateToStore`, kStoreDone) and disabling removes it from the store.
RowActionResult RunRowAction(RowAction action, std::string_view name, std::string_view owner);

class WorkstationCertificates {
 public:
  // The rows as built; they become the snapshot that searches filter.
  void SetRows(std::vector<DeviceCertificateRow> rows);
  const std::vector<DeviceCertificateRow> &shown() const { return shown_; }
  const std::vector<DeviceCertificateRow> &snapshot() const { return snapshot_; }

  // The rows whose five texts hold the text in any case (all of them for an empty text). False, and
  // nothing changes, while the snapshot is empty.
  bool Search(std::string_view text);

  struct Buttons {
    bool enable;
    bool disable;
  };
  // The buttons for the shown row `index` ("habilitado" offers only "Desabilitar").
  Buttons ButtonsFor(size_t index) const;

  // The shown rows that "Habilitar Todos" (kEnable) or "Desabilitar Todos" (kDisable) act on, top to bottom.
  std::vector<size_t> RowsFor(RowAction action) const;

  // After an action succeeded on the shown row `index`: its status, and that of every snapshot row with
  // the same certificate, owner and name.
  void ActionDone(size_t index, RowAction action);

 private:
  std::vector<DeviceCertificateRow> snapshot_, shown_;
};

}  // namespace fennik
