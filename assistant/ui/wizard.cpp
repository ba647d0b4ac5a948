/*
 * Builds the wizard's three pages, hands two of them the message boxes and steps they use, and
 * keeps the window title in line with the current page. The search and the options work run in
 * their pages; the wizard routes Back and stops whatever is still running. That stop comes both in
 * done(), when the user finishes or cancels, and in the destructor, for a wizard that goes without
 * done().
 */
#include "ui/wizard.h"

#include <QAbstractButton>
#include <QLabel>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "core/texts.h"
#include "ui/look.h"
#include "ui/message_boxes_qt.h"
#include "ui/search_page.h"

namespace fennik::ui {
WelcomePage::WelcomePage(QWidget *parent) : WizardPage(parent), text_(new QTextEdit(this)) {
  text_->setObjectName("welcomeText");
  text_->setReadOnly(true);
  text_->setLineWrapMode(QTextEdit::WidgetWidth);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(text_);
}

void WelcomePage::initializePage() {
  text_->setPlainText(QString::fromStdString(text::WelcomeText()));
  // Only Next: the sheet recomputes its buttons after the page change, so this follows it.
  QTimer::singleShot(0, this, [this] {
    QWizard *w = wizard();
    // The user may have left the page before the timer fires; the buttons then serve another page
    // and are left alone.
    if (w != nullptr && w->currentPage() == this) {
      w->button(QWizard::BackButton)->setEnabled(false);
      w->button(QWizard::NextButton)->setEnabled(true);
    }
  });
}

FennikWizard::FennikWizard(WizardParts parts, QWidget *parent) : QWizard(parent) {
  if (parts.boxes == nullptr) own_boxes_ = std::make_unique<QtMessageBoxes>(this);
  // Set before the pages are made, because the search and options pages are given *boxes_.
  boxes_ = parts.boxes != nullptr ? parts.boxes : own_boxes_.get();
  // Refers into parts, which lives until the constructor ends; moving parts.options below leaves
  // this string untouched.
  const std::string &options_title = parts.options_title;
  setWindowTitle(Q(text::kSheetCaption));
  setWizardStyle(QWizard::ModernStyle);
  setOption(QWizard::NoBackButtonOnStartPage, false);
  setOption(QWizard::HaveHelpButton, false);
  setOption(QWizard::NoCancelButton, false);
  setPixmap(QWizard::LogoPixmap, HeaderPixmap());
  setWindowIcon(QIcon(IconPixmap()));
  setButtonText(QWizard::NextButton, Q(text::kNextButton) + " >");
  setButtonText(QWizard::BackButton, "< " + Q(text::kBackButton));
  setButtonText(QWizard::CancelButton, "Cancelar");
  setButtonText(QWizard::FinishButton, "Concluir");

  auto *welcome = new WelcomePage;
  welcome->setTabTitle(Q(text::kProgramTitle));
  welcome->setTitle(Q(text::kWelcomeHeader));
  setPage(kWelcomePageId, welcome);

  auto *search = new SearchPage(*boxes_, parts.search_steps);
  search->setTabTitle(Q(text::kProgramTitle));
  search->setTitle(Q(text::kSearchHeader));
  search->setSubTitle(Q(text::kSearchSubtitle));
  setPage(kSearchPageId, search);

  auto *options = new OptionsPage(*boxes_, std::move(parts.options));
  options->setTabTitle(QString::fromStdString(options_title));
  options->setTitle(Q(text::kOptionsHeader));
  options->setSubTitle(Q(text::kOptionsSubtitle));
  setPage(kOptionsPageId, options);

  ApplySharedLook(this);
  connect(this, &QWizard::currentIdChanged, this, &FennikWizard::OnPageChanged);
  // Back from the options page goes to the welcome page (a new search follows it).
  disconnect(button(QWizard::BackButton), &QAbstractButton::clicked, this, &QWizard::back);
  connect(button(QWizard::BackButton), &QAbstractButton::clicked, this, [this] {
    if (currentId() == kOptionsPageId) {
      optionsPage()->GoBack();
    } else {
      back();
    }
  });
  setMinimumSize(720, 560);
}

FennikWizard::~FennikWizard() {
  // own_boxes_ is destroyed before the pages, which the base class deletes as its children, so
  // running work that may use the boxes has to end here.
  searchPage()->StopSearch();
  optionsPage()->Stop();
}

SearchPage *FennikWizard::searchPage() const { return static_cast<SearchPage *>(page(kSearchPageId)); }

OptionsPage *FennikWizard::optionsPage() const { return static_cast<OptionsPage *>(page(kOptionsPageId)); }

void FennikWizard::done(int result) {
  // The destructor repeats both stops later, so they must also work when nothing is running any
  // more.
  searchPage()->StopSearch();
  optionsPage()->Stop();
  QWizard::done(result);
}

void FennikWizard::OnPageChanged(int id) {
  // QWizard reports -1 when it has no current page; the lookup then gives null and the title stays
  // as it is.
  if (WizardPage *p = wizardPage(id)) setWindowTitle(p->tabTitle());
}

}  // namespace fennik::ui
