/*
 * Fills a read-only table from certificate rows, reusing the cells it already has and widening
 * columns to fit their text.
 */
#include "ui/certs/certificate_table.h"

#include <QHeaderView>

#include <algorithm>

namespace fennik::ui {

CertificateTable::CertificateTable(QWidget *parent)
    : QTableWidget(0, static_cast<int>(kCertificateColumns.size()), parent) {
  setObjectName("certificates");
  QStringList headers;
  for (const CertificateColumn &c : kCertificateColumns)
    headers << QString::fromUtf8(c.header.data(), static_cast<int>(c.header.size()));
  setHorizontalHeaderLabels(headers);
  for (int i = 0; i < columnCount(); ++i) setColumnWidth(i, kCertificateColumns[static_cast<size_t>(i)].width);
  horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  horizontalHeader()->setStretchLastSection(true);
  verticalHeader()->setVisible(false);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setShowGrid(true);
  setWordWrap(false);
}

// The old selection is cleared first, so a row number from the previous list is not taken for one
// in the new list. The last column is left out of the widening because the header stretches it:
// with five columns, 0 to 3 are measured.
void CertificateTable::SetRows(const std::vector<DeviceCertificateRow> &rows) {
  setUpdatesEnabled(false);
  clearSelection();
  setRowCount(static_cast<int>(rows.size()));
  for (int r = 0; r < rowCount(); ++r) {
    const auto columns = rows[static_cast<size_t>(r)].columns();
    for (int c = 0; c < columnCount(); ++c) SetText(r, c, columns[static_cast<size_t>(c)]);
  }
  // The list's widths are the least a column gets; a longer text ("Venceu em dd/mm/yyyy") widens its column.
  for (int c = 0; c < columnCount() - 1; ++c)
    setColumnWidth(c, std::max(kCertificateColumns[static_cast<size_t>(c)].width, sizeHintForColumn(c)));
  setUpdatesEnabled(true);
}

void CertificateTable::SetText(int row, int column, const std::string &text) {
  auto *cell = item(row, column);
  // Rows just added have no items yet, so the first write makes one and setItem gives it to the
  // table, which deletes it. Later writes change only the text and keep the alignment.
  if (cell == nullptr) {
    cell = new QTableWidgetItem;
    cell->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setItem(row, column, cell);
  }
  cell->setText(QString::fromStdString(text));
}

std::string CertificateTable::Text(int row, int column) const {
  const auto *cell = item(row, column);
  return cell != nullptr ? cell->text().toStdString() : std::string();
}

// Rows count from 0, so callers must test for `>= 0`; a plain truth test would reject the first
// row and accept -1.
int CertificateTable::SelectedRow() const {
  const auto rows = selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.first().row();
}

}  // namespace fennik::ui
