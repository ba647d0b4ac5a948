/*
 * Shows the user's device certificates in a table and enables or disables them on the workstation,
 * one by one or all together. model_ holds the rows and tells which are shown and which buttons
 * apply; the table mirrors model_.shown(), so a table row number serves as an index into it.
 * Actions copy the rows they need, run through RunWaiting, and write a success back to model_
 * first and then to the status cell. Search does nothing while busy, so the row numbers an action
 * remembers still fit in its callback.
 */
#include "ui/certs/workstation_certs_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/settings/csp_settings.h"
#include "core/texts.h"
#include "ui/certs/certificate_table.h"
#include "ui/certs/certificate_viewer.h"
#include "ui/look.h"

namespace fennik::ui {
namespace {

QLabel *Text(std::string_view text, QWidget *parent) {
  auto *label = new QLabel(Q(text), parent);
  label->setWordWrap(true);
  return label;
}

}  // namespace

WorkstationCertsDialog::WorkstationCertsDialog(MessageBoxes &boxes, QWidget *parent,
                                               std::function<DeviceCertificateList()> build)
    : CertificateListDialog(boxes, std::move(build), parent), search_(new QLineEdit(this)) {
  setObjectName("workstationCertificates");
  setWindowTitle(Q(text::YourUserCaption(text::kWorkstationCertsTitle, GetCSPIniValue("usr"))));
  enable_ = MakeButton(text::kEnable, "enable", this);
  disable_ = MakeButton(text::kDisable, "disable", this);
  enable_all_ = MakeButton(text::kEnableAll, "enableAll", this);
  disable_all_ = MakeButton(text::kDisableAll, "disableAll", this);
  close_ = MakeButton(text::kClose, "close", this);
  close_->setDefault(true);
  search_button_ = MakeButton(text::kSearchButton, "searchButton", this);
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
  layout->addWidget(table(), 1);
  layout->addLayout(buttons);
  ApplySharedLook(this);
  resize(860, 600);

  // Selection changes during a wait are skipped, since SetButtons could switch on a button that
  // EnableControls(false) has turned off. EnableControls(true) catches up with the selection
  // afterwards.
  connect(table(), &QTableWidget::itemSelectionChanged, this, [this] {
    if (!busy()) SetButtons();
  });
  connect(table(), &QTableWidget::cellDoubleClicked, this, &WorkstationCertsDialog::View);
  connect(enable_, &QPushButton::clicked, this, [this] { Act(RowAction::kEnable); });
  connect(disable_, &QPushButton::clicked, this, [this] { Act(RowAction::kDisable); });
  connect(enable_all_, &QPushButton::clicked, this, [this] { ActOnAll(RowAction::kEnable); });
  connect(disable_all_, &QPushButton::clicked, this, [this] { ActOnAll(RowAction::kDisable); });
  connect(close_, &QPushButton::clicked, this, &QDialog::accept);
  connect(search_, &QLineEdit::textChanged, this, &WorkstationCertsDialog::Search);
  connect(search_button_, &QPushButton::clicked, this, &WorkstationCertsDialog::Search);
  // Comes last because ShowRows and EnableControls use the widgets made above. In this
  // constructor's body, virtual calls already reach this class's overrides, which they would not
  // do from the base class's constructor.
  StartList();
}

void WorkstationCertsDialog::ShowRows(std::vector<DeviceCertificateRow> rows) {
  model_.SetRows(std::move(rows));
  table()->SetRows(model_.shown());
}

void WorkstationCertsDialog::EnableControls(bool on) {
  for (QWidget *w : std::initializer_list<QWidget *>{search_, enable_all_, disable_all_, close_}) w->setEnabled(on);
  if (on) {
    // The enable and disable buttons depend on the selected row. Without a selection SetButtons
    // changes nothing, so after a wait they stay off until a row is selected.
    SetButtons();
  } else {
    enable_->setEnabled(false);
    disable_->setEnabled(false);
  }
}

void WorkstationCertsDialog::SetButtons() {
  const int row = table()->SelectedRow();
  if (row < 0) return;  // without a selection the buttons stay as they are
  const auto buttons = model_.ButtonsFor(static_cast<size_t>(row));
  enable_->setEnabled(buttons.enable);
  disable_->setEnabled(buttons.disable);
}

void WorkstationCertsDialog::View() {
  if (busy()) return;
  const int row = table()->SelectedRow();
  if (row < 0) {
    boxes_.Show(MessageKind::kError, std::string(text::kCannotShowCertificate));
    return;
  }
  // A copy, so that the work off the GUI thread does not read model_.
  const DeviceCertificateRow shown = model_.shown()[static_cast<size_t>(row)];
  RunWaiting<RowActionResult>([shown] { return RunRowAction(RowAction::kView, shown.object, shown.owner); },
                              [this](RowActionResult result) {
                                // When the action failed, the viewer is not called and cache_file
                                // is not used. Both kinds of failure give the same message.
                                if (!result.ok || !ShowCertificateDialog(result.cache_file, {}, this))
                                  boxes_.Show(MessageKind::kError, std::string(text::kCannotShowCertificate));
                              });
}

void WorkstationCertsDialog::Act(RowAction action) {
  const int row = table()->SelectedRow();
  if (busy() || row < 0) return;
  const DeviceCertificateRow shown = model_.shown()[static_cast<size_t>(row)];
  RunWaiting<bool>([action, shown] { return RunRowAction(action, shown.object, shown.owner).ok; },
                   [this, action, row](bool ok) {
                     if (!ok) return;  // a failure says nothing; the status stays
                     // The model comes first because the new cell text is read back from it. Only
                     // the status cell, column 1, is rewritten, so the table keeps its rows, and
                     // SetButtons then follows the new status.
                     model_.ActionDone(static_cast<size_t>(row), action);
                     table()->SetText(row, 1, model_.shown()[static_cast<size_t>(row)].status);
                     SetButtons();
                   });
}

void WorkstationCertsDialog::ActOnAll(RowAction action) {
  if (busy()) return;
  // rows, targets and done run in parallel. With rows {0, 2, 5} and done {true, false, true}, rows
  // 0 and 5 get their new status and row 2 keeps its old one; the failure of row 2 does not stop
  // row 5. The indexes point into shown(), so a row that is not shown is not acted on.
  const std::vector<size_t> rows = model_.RowsFor(action);
  std::vector<DeviceCertificateRow> targets;
  for (size_t i : rows) targets.push_back(model_.shown()[i]);
  RunWaiting<std::vector<bool>>(
      [action, targets] {
        std::vector<bool> done;
        for (const DeviceCertificateRow &r : targets) done.push_back(RunRowAction(action, r.object, r.owner).ok);
        return done;
      },
      [this, action, rows](std::vector<bool> done) {
        for (size_t i = 0; i < rows.size(); ++i) {
          if (!done[i]) continue;
          model_.ActionDone(rows[i], action);
          table()->SetText(static_cast<int>(rows[i]), 1, model_.shown()[rows[i]].status);
        }
        SetButtons();
      });
}

void WorkstationCertsDialog::Search() {
  // Replacing the rows during an action would make its remembered row numbers point at other
  // certificates. When the model's Search returns false, the table is left as it is.
  if (busy() || !model_.Search(search_->text().toStdString())) return;
  table()->SetRows(model_.shown());
}

int RunWorkstationCertsDialog(QWidget *parent, MessageBoxes *boxes) {
  // Declared before the dialog so that it outlives it, as the dialog may hold a reference to it.
  // Its owner can only be set once the dialog exists.
  DialogBoxes qt_boxes;
  WorkstationCertsDialog dialog(boxes != nullptr ? *boxes : qt_boxes, parent);
  qt_boxes.owner = &dialog;
  return dialog.exec();
}

}  // namespace fennik::ui
