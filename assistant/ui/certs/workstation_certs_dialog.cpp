#include "ui/certs/workstation_certs_dialog.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "core/settings/csp_settings.h"
#include "core/texts.h"
#include "ui/certs/certificate_table.h"
#include "ui/certs/certificate_viewer.h"
#include "ui/look.h"
#include "ui/certs/dialog_boxes.h"

namespace fennik::ui {
namespace {

QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

QPushButton *Button(std::string_view text, const char *name, QWidget *parent) {
  auto *b = new QPushButton(Q(text), parent);
  b->setObjectName(name);
  b->setAutoDefault(false);
  return b;
}

QLabel *Text(std::string_view text, QWidget *parent) {
  auto *label = new QLabel(Q(text), parent);
  label->setWordWrap(true);
  return label;
}

}  // namespace

WorkstationCertsDialog::WorkstationCertsDialog(MessageBoxes &boxes, QWidget *parent,
                                               std::function<DeviceCertificateList()> build)
    : QDialog(parent), boxes_(boxes), table_(new CertificateTable(this)), search_(new QLineEdit(this)) {
  setObjectName("workstationCertificates");
  setWindowTitle(Q(text::kWorkstationCertsTitle) + Q(text::kUserIdSuffix) +
                 QString::fromStdString(GetCSPIniValue("usr")));
  enable_ = Button(text::kEnable, "enable", this);
  disable_ = Button(text::kDisable, "disable", this);
  enable_all_ = Button(text::kEnableAll, "enableAll", this);
  disable_all_ = Button(text::kDisableAll, "disableAll", this);
  close_ = Button(text::kClose, "close", this);
  close_->setDefault(true);
  search_button_ = Button(text::kSearchButton, "searchButton", this);
  search_button_->setEnabled(false);
  search_button_->setVisible(false);
  search_->setObjectName("search");
  auto *permission = Text(text::kWorkstationCertsPermission, this);
  permission->setObjectName("permission");

  auto *search_row = new QHBoxLayout;
  search_row->addWidget(new QLabel(Q(text::kSearchLabel), this));
  search_row->addWidget(search_, 1);
  search_row->addWidget(search_button_);
  auto *buttons = new QHBoxLayout;
  for (QPushButton *b : {enable_, disable_, enable_all_, disable_all_}) buttons->addWidget(b);
  buttons->addStretch();
  buttons->addWidget(close_);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(Text(text::kWorkstationCertsText, this));
  layout->addWidget(permission);
  layout->addWidget(Text(text::kWorkstationCertsColumns, this));
  layout->addWidget(Text(text::kWorkstationCertsAll, this));
  layout->addLayout(search_row);
  layout->addWidget(table_, 1);
  layout->addLayout(buttons);
  ApplySharedLook(this);
  resize(860, 600);

  connect(table_, &QTableWidget::itemSelectionChanged, this, &WorkstationCertsDialog::SelectionChanged);
  connect(table_, &QTableWidget::cellDoubleClicked, this, &WorkstationCertsDialog::View);
  connect(enable_, &QPushButton::clicked, this, [this] { Act(RowAction::kEnable); });
  connect(disable_, &QPushButton::clicked, this, [this] { Act(RowAction::kDisable); });
  connect(enable_all_, &QPushButton::clicked, this, [this] { ActOnAll(RowAction::kEnable); });
  connect(disable_all_, &QPushButton::clicked, this, [this] { ActOnAll(RowAction::kDisable); });
  connect(close_, &QPushButton::clicked, this, &QDialog::accept);
  connect(search_, &QLineEdit::textChanged, this, &WorkstationCertsDialog::Search);
  connect(search_button_, &QPushButton::clicked, this, &WorkstationCertsDialog::Search);

  SetBusy(true);
  QTimer::singleShot(100, this, [this, build = std::move(build)] {
    task_.Start<DeviceCertificateList>(this, build, [this](DeviceCertificateList list) { Built(std::move(list)); });
  });
}

void WorkstationCertsDialog::SetBusy(bool busy) {
  if (busy && !busy_) QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  if (!busy && busy_) QGuiApplication::restoreOverrideCursor();
  busy_ = busy;
  for (QWidget *w : std::initializer_list<QWidget *>{table_, search_, enable_all_, disable_all_, close_})
    w->setEnabled(!busy);
  if (busy) {
    enable_->setEnabled(false);
    disable_->setEnabled(false);
  } else {
    SetButtons();
  }
}

void WorkstationCertsDialog::Built(DeviceCertificateList list) {
  unmatched_files_ = std::move(list.unmatched_files);
  SetBusy(false);
  if (list.rows.empty()) {
    boxes_.Show(MessageKind::kInfo, std::string(text::kNoDeviceCertificates));
    QTimer::singleShot(10, this, &QDialog::accept);
    return;
  }
  model_.SetRows(std::move(list.rows));
  table_->SetRows(model_.shown());
  SetButtons();
}

void WorkstationCertsDialog::SetButtons() {
  const int row = table_->SelectedRow();
  if (row < 0) return;  // without a selection the buttons stay as they are
  const auto buttons = model_.ButtonsFor(static_cast<size_t>(row));
  enable_->setEnabled(buttons.enable);
  disable_->setEnabled(buttons.disable);
}

void WorkstationCertsDialog::SelectionChanged() {
  if (!busy_) SetButtons();
}

void WorkstationCertsDialog::View() {
  const int row = table_->SelectedRow();
  if (busy_) return;
  if (row < 0) {
    boxes_.Show(MessageKind::kError, std::string(text::kCannotShowCertificate));
    return;
  }
  const CertificateRow shown = model_.shown()[static_cast<size_t>(row)];
  SetBusy(true);
  task_.Start<RowActionResult>(
      this, [shown] { return RunRowAction(RowAction::kView, shown.name, shown.owner); },
      [this](RowActionResult result) {
        SetBusy(false);
        if (!result.ok || !ShowCertificateDialog(result.cache_file, {}, this))
          boxes_.Show(MessageKind::kError, std::string(text::kCannotShowCertificate));
      });
}

void WorkstationCertsDialog::Act(RowAction action) {
  const int row = table_->SelectedRow();
  if (busy_ || row < 0) return;
  const CertificateRow shown = model_.shown()[static_cast<size_t>(row)];
  SetBusy(true);
  task_.Start<bool>(
      this, [action, shown] { return RunRowAction(action, shown.name, shown.owner).ok; },
      [this, action, row](bool ok) {
        if (ok) {
          model_.ActionDone(static_cast<size_t>(row), action);
          table_->SetText(row, 1, model_.shown()[static_cast<size_t>(row)].status);
        }
        SetBusy(false);
      });
}

void WorkstationCertsDialog::ActOnAll(RowAction action) {
  if (busy_) return;
  const std::vector<size_t> rows = model_.RowsFor(action);
  std::vector<CertificateRow> targets;
  for (size_t i : rows) targets.push_back(model_.shown()[i]);
  SetBusy(true);
  task_.Start<std::vector<bool>>(
      this,
      [action, targets] {
        std::vector<bool> done;
        for (const CertificateRow &r : targets) done.push_back(RunRowAction(action, r.name, r.owner).ok);
        return done;
      },
      [this, action, rows](std::vector<bool> done) {
        for (size_t i = 0; i < rows.size(); ++i) {
          if (!done[i]) continue;
          model_.ActionDone(rows[i], action);
          table_->SetText(static_cast<int>(rows[i]), 1, model_.shown()[rows[i]].status);
        }
        SetBusy(false);
      });
}

void WorkstationCertsDialog::Search() {
  if (busy_ || !model_.Search(search_->text().toStdString())) return;
  table_->SetRows(model_.shown());
}

void WorkstationCertsDialog::done(int result) {
  if (busy_ && task_.running()) return;
  DeleteFiles(unmatched_files_);
  unmatched_files_.clear();
  QDialog::done(result);
}

WorkstationCertsDialog::~WorkstationCertsDialog() {
  if (busy_) QGuiApplication::restoreOverrideCursor();
}

int RunWorkstationCertsDialog(QWidget *parent) {
  DialogBoxes boxes;
  WorkstationCertsDialog dialog(boxes, parent);
  boxes.owner = &dialog;
  return dialog.exec();
}

}  // namespace fennik::ui
