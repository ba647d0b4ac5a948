// The five-column device certificate list as a table: full-row selection of one row, grid lines, the
// columns' headers and widths of `kCertificateColumns`. Shared by the workstation certificates dialog,
// the export dialog and the PDF signing dialog.
//
//   auto *table = new CertificateTable(this);
//   table->SetRows(list.rows);            // refilled with drawing held back
//   int row = table->SelectedRow();       // -1 without a selection
#pragma once

#include <QTableWidget>

#include <string>
#include <vector>

#include "core/certs/device_certificate_list.h"

namespace fennik::ui {

class CertificateTable : public QTableWidget {
 public:
  explicit CertificateTable(QWidget *parent = nullptr);

  void SetRows(const std::vector<DeviceCertificateRow> &rows);
  // The text of one cell.
  void SetText(int row, int column, const std::string &text);
  std::string Text(int row, int column) const;
  int SelectedRow() const;
};

}  // namespace fennik::ui
