/*
 * Edits the stored timestamp settings: the constructor loads them into the two fields, and Close
 * writes the fields back and ends the dialog. There is no separate save button, so the close
 * button is also what saves.
 */
#include "ui/pdfsign/timestamp_dialog.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/pdfsign/dialog_texts.h"
#include "core/pdfsign/timestamp_form.h"
#include "ui/look.h"
#include "ui/pdfsign/dialog_parts.h"

namespace fennik::ui {
namespace {

namespace t = pdfsign::text;
using namespace parts;

}  // namespace

TimestampDialog::TimestampDialog(MessageBoxes &boxes, QWidget *parent)
    : QDialog(parent), boxes_(boxes), url_(new QLineEdit(this)), use_(new QCheckBox(Q(t::kUseTimestamp), this)) {
  setWindowTitle(Q(t::kTimestampTitle));
  url_->setObjectName("url");
  use_->setObjectName("use");
  close_ = Button(t::kCloseButton, "close", this);

  const pdfsign::TimestampSettings settings = pdfsign::LoadTimestampSettings();
  if (!settings.url.empty()) url_->setText(QString::fromStdString(settings.url));
  use_->setChecked(settings.use);

  auto *group = new QGroupBox(Q(t::kTimestampGroup), this);
  auto *grid = new QGridLayout(group);
  grid->addWidget(new QLabel(Q(t::kUrlLabel), group), 0, 0);
  grid->addWidget(url_, 0, 1);
  grid->addWidget(use_, 1, 1);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(close_);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(WrappedText(t::kTimestampIntro, this));
  layout->addWidget(WrappedText(t::kTimestampOptional, this));
  layout->addWidget(WrappedText(t::kTimestampHow, this));
  layout->addWidget(group);
  layout->addStretch();
  layout->addLayout(buttons);
  ApplySharedLook(this);
  resize(620, 300);
  connect(close_, &QPushButton::clicked, this, &TimestampDialog::Close);
}

void TimestampDialog::Close() {
  pdfsign::TimestampSettings stored;
  // An empty result means there is nothing to tell the user. Otherwise the message is shown first,
  // and the fields then take the values in stored, so that url() and use() no longer return what
  // was typed.
  const auto message = pdfsign::SaveTimestampSettings(url_->text().toStdString(), use_->isChecked(), &stored);
  if (message) {
    boxes_.Show(message->kind, message->text);
    use_->setChecked(stored.use);
    url_->setText(QString::fromStdString(stored.url));
  }
  // Reached with or without a message, so a message does not keep the dialog open. exec() returns
  // 1008, which is neither Accepted (1) nor Rejected (0), and Qt emits finished but not accepted
  // or rejected.
  done(1008);
}

}  // namespace fennik::ui
