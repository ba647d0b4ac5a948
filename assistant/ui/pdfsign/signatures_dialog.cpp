/*
 * Lists the signatures already read from a PDF and opens the certificate behind a row when it is
 * double-clicked. The constructor takes over the records, has DescribeSignatures turn them into
 * texts and fills the table from those. The table holds only text, so ShowRow goes back to
 * records_ by row number; the table and records_ must therefore keep the same order while the
 * dialog lives.
 */
#include "ui/pdfsign/signatures_dialog.h"

#include <QColor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "core/pdfsign/dialog_texts.h"
#include "core/pdfsign/signatures_view.h"
#include "core/texts.h"
#include "ui/certs/certificate_viewer.h"
#include "ui/look.h"
#include "ui/pdfsign/dialog_parts.h"

namespace fennik::ui {
namespace {

namespace t = pdfsign::text;
using namespace parts;

}  // namespace

SignaturesDialog::SignaturesDialog(std::vector<pdfsign::PdfSignatureInfo> records, std::string pdf_path,
                                   MessageBoxes &boxes, QWidget *parent)
    : QDialog(parent),
      show_certificate(ShowCertificateBytes),
      records_(std::move(records)),
      pdf_path_(std::move(pdf_path)),
      boxes_(boxes) {
  setWindowTitle(Q(t::kSignaturesTitle));
  // Reads records_ and not the parameter, which the initializer list has already moved from. The
  // view's rows must follow the order of records_ and not outnumber them, because the loop below
  // indexes both with r.
  const pdfsign::SignaturesView view = pdfsign::DescribeSignatures(records_);
  count_ = new QLabel(QString::fromStdString(view.count_text), this);
  count_->setObjectName("count");
  below_ = new QLabel(QString::fromStdString(view.below_text), this);
  below_->setObjectName("below");
  below_->setWordWrap(true);

  list_ = ReportList({{t::kColumnCertificate, 350}, {t::kColumnExpiry, 120}, {t::kColumnIntegrity, 330}}, this);
  list_->setRowCount(static_cast<int>(view.rows.size()));
  list_->horizontalHeader()->setStretchLastSection(true);
  for (int r = 0; r < static_cast<int>(view.rows.size()); ++r) {
    const pdfsign::SignatureRow &row = view.rows[static_cast<size_t>(r)];
    list_->setItem(r, 0, new QTableWidgetItem(QString::fromStdString(row.subject)));
    list_->setItem(r, 1, new QTableWidgetItem(QString::fromStdString(row.valid_until)));
    auto *integrity = new QTableWidgetItem(QString::fromStdString(row.integrity));
    if (records_[static_cast<size_t>(r)].integrity == pdfsign::Integrity::kBroken) {
      integrity->setForeground(QColor(180, 0, 0));  // a changed document must not pass unnoticed
    }
    list_->setItem(r, 2, integrity);
  }

  auto *close = Button(t::kCloseButton, "close", this);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(close);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(count_);
  layout->addWidget(below_);
  layout->addWidget(list_);
  layout->addLayout(buttons);
  ApplySharedLook(this);
  setStyleSheet(styleSheet() + "QDialog { background-color: rgb(203, 245, 217); }");
  resize(860, 340);

  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  connect(list_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { ShowRow(row); });
}

void SignaturesDialog::ShowRow(int row) {
  // The tests run left to right, so front() is reached only for an existing row with at least one
  // certificate. With two records, row 2 stops at 2 >= 2 and no record is read. A row out of
  // range, a signature without certificates and a viewer that returns false all end in the same
  // error box.
  if (row < 0 || static_cast<size_t>(row) >= records_.size() || records_[static_cast<size_t>(row)].certificates.empty() ||
      !show_certificate(records_[static_cast<size_t>(row)].certificates.front(), this)) {
    boxes_.Show(MessageKind::kError, std::string(fennik::text::kCannotShowCertificate));
  }
}

}  // namespace fennik::ui
