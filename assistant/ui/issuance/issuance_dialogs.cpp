#include "ui/issuance/issuance_dialogs.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/ra/issuance_texts.h"
#include "core/ra/ra_settings.h"
#include "core/settings/csp_settings.h"
#include "qelvo_common/installation_settings.h"
#include "ui/issuance/issuance_processing.h"
#include "ui/look.h"

namespace fennik::ui {
namespace {

namespace t = text::issuance;

QString Q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

QLabel *Text(std::string_view text, QWidget *parent) {
  auto *label = new QLabel(Q(text), parent);
  label->setWordWrap(true);
  return label;
}

QLabel *Picture(QWidget *parent) {
  auto *label = new QLabel(parent);
  label->setPixmap(HeaderPixmap());
  label->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  return label;
}

QPushButton *Button(const QString &text, const char *name, QWidget *parent) {
  auto *button = new QPushButton(text, parent);
  button->setObjectName(name);
  button->setAutoDefault(false);
  return button;
}

// The buttons at the bottom right, in the order given.
QHBoxLayout *ButtonRow(std::initializer_list<QPushButton *> buttons) {
  auto *row = new QHBoxLayout;
  row->addStretch();
  for (QPushButton *b : buttons) row->addWidget(b);
  return row;
}

void CommonLook(QDialog *dialog, std::string_view caption) {
  dialog->setWindowTitle(Q(caption));
  dialog->setWindowIcon(QIcon(IconPixmap()));
  dialog->setModal(true);
  ApplySharedLook(dialog);
  // The shared look leaves a check box without its frame: an unchecked box would not be seen.
  dialog->setStyleSheet(dialog->styleSheet() +
                        "QCheckBox::indicator { width: 12px; height: 12px; border: 1px solid rgb(110, 110, 110);"
                        "  border-radius: 2px; background-color: white; }"
                        "QCheckBox::indicator:checked { background-color: rgb(46, 125, 50); }");
}

}  // namespace

int RunCertificateIssuance(QWidget *parent, const IssuanceServices &services, MessageBoxes *boxes) {
  IssuanceWelcomeDialog welcome(parent);
  const int answer = welcome.exec();
  if (answer == QDialog::Accepted) {
    IssuanceTermDialog term(services, boxes, parent);
    term.exec();
  }
  return answer;
}

// ---- 175

IssuanceWelcomeDialog::IssuanceWelcomeDialog(QWidget *parent) : QDialog(parent) {
  CommonLook(this, t::kWelcomeCaption);
  const std::string phones = RaInstallationValue("ca_phones").value_or("");
  const std::string site = RaInstallationValue("ca_site").value_or("");
  auto *texts = new QVBoxLayout;
  texts->addWidget(Text(t::kWelcomeIntro, this));
  texts->addWidget(Text(t::kWelcomeDocument, this));
  texts->addWidget(Text(t::WelcomeContact(phones, site), this));
  auto *question = Text(t::kWelcomeQuestion, this);
  QFont bold = question->font();
  bold.setBold(true);
  question->setFont(bold);
  texts->addWidget(question);
  auto *top = new QHBoxLayout;
  top->addWidget(Picture(this));
  top->addLayout(texts, 1);
  auto *yes = Button("Sim", "ok", this);
  auto *no = Button("Não", "cancel", this);
  yes->setDefault(true);
  connect(yes, &QPushButton::clicked, this, &QDialog::accept);
  connect(no, &QPushButton::clicked, this, &QDialog::reject);
  auto *layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(ButtonRow({yes, no}));
  resize(560, 300);
}

// ---- 180

IssuanceTermDialog::IssuanceTermDialog(const IssuanceServices &services, MessageBoxes *boxes, QWidget *parent,
                                       TermoEmissaoForm::Clock clock)
    : QDialog(parent), services_(services), boxes_(boxes), form_(ProcessRaLoginCache(), std::move(clock)) {
  CommonLook(this, t::kTermCaption);
  user_ = new QLineEdit(this);
  user_->setObjectName("c1000");
  password_ = new QLineEdit(this);
  password_->setObjectName("c1040");
  password_->setEchoMode(QLineEdit::Password);
  password_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhHiddenText);
  show_password_ = new QCheckBox("Mostrar a senha", this);
  show_password_->setObjectName("c1044");
  termo_ = new QCheckBox("Termo Digital", this);
  termo_->setObjectName("c1104");
  continue_ = Button("Continuar", "ok", this);
  cancel_ = Button("Cancelar", "cancel", this);
  continue_->setDefault(true);

  auto *group = new QGroupBox("Campos para emissão", this);
  auto *fields = new QFormLayout(group);
  fields->addRow("Nome do Usuário:", user_);
  fields->addRow("Senha:", password_);
  auto *checks = new QHBoxLayout;
  checks->setSpacing(18);
  checks->addWidget(show_password_);
  checks->addWidget(termo_);
  checks->addStretch();
  fields->addRow(checks);

  auto *texts = new QVBoxLayout;
  texts->setSpacing(12);
  texts->addWidget(Text(t::kTermIntro, this));
  texts->addWidget(Text(t::kTermInstructions, this));
  texts->addWidget(group);
  texts->addStretch();  // room to spare goes below the fields, not between the texts
  auto *top = new QHBoxLayout;
  top->addWidget(Picture(this));
  top->addLayout(texts, 1);
  auto *layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(ButtonRow({continue_, cancel_}));
  resize(560, 320);

  connect(user_, &QLineEdit::textChanged, this, [this] { UpdateContinue(); });
  connect(password_, &QLineEdit::textChanged, this, [this] { UpdateContinue(); });
  connect(show_password_, &QCheckBox::toggled, this, [this](bool shown) {
    password_->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    password_->update();
  });
  connect(continue_, &QPushButton::clicked, this, [this] { Continue(); });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

  // The opening: the fields from the login cache of the last 120 seconds.
  form_.Open();
  user_->setText(QString::fromStdString(form_.user));
  password_->setText(QString::fromStdString(form_.password));
  termo_->setChecked(form_.termo_digital);
  UpdateContinue();
}

void IssuanceTermDialog::UpdateContinue() {
  continue_->setEnabled(TermoEmissaoForm::ContinueEnabled(user_->text().toStdString(), password_->text().toStdString()));
}

void IssuanceTermDialog::Continue() {
  continue_->setEnabled(false);
  cancel_->setEnabled(false);
  form_.Continue(user_->text().toStdString(), password_->text().toStdString(), termo_->isChecked());
  user_->setText(QString::fromStdString(form_.user));
  {
    IssuanceProcessingDialog processing(services_, boxes_, this);
    processing.SetLogin(form_.user, form_.password, form_.termo_digital);
    processing.exec();
  }
  accept();
}

// ---- 184

IssuanceDataDialog::IssuanceDataDialog(QWidget *parent) : QDialog(parent) {
  CommonLook(this, t::kValidationCaption);
  auto *group = new QGroupBox("Certificado Digital", this);
  auto *form = new QFormLayout(group);
  const char *labels[8] = {"Nome Comum:", "CNPJ ou CPF:", "E-mail:", "Mídia:",
                           "Validade:",   "Categoria:",   "Nome:",   "Usuário:"};
  for (int i = 0; i < 8; ++i) {
    fields_[i] = new QLineEdit(group);
    fields_[i]->setObjectName(QString("c%1").arg(1045 + i));
    fields_[i]->setReadOnly(true);
    form->addRow(QString::fromUtf8(labels[i]), fields_[i]);
  }
  auto *confirm = Button("Sim, eu confirmo os dados acima", "ok", this);
  auto *no = Button("Não", "cancel", this);
  auto *view = Button("Visualizar os dados da AR", "c1053", this);
  no->setDefault(true);
  connect(confirm, &QPushButton::clicked, this, [this] {
    IssuanceConfirmDialog last(this);
    if (last.exec() == QDialog::Accepted) {
      accept();
    } else {
      reject();
    }
  });
  connect(no, &QPushButton::clicked, this, &QDialog::reject);
  connect(view, &QPushButton::clicked, this, [this] {
    RaDataDialog ra(this);
    ra.SetRaData(ar_);
    ra.exec();
  });
  auto *question = Text(t::kValidationQuestion, this);
  QFont bold = question->font();
  bold.setBold(true);
  question->setFont(bold);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(Text(t::kValidationIntro, this));
  layout->addWidget(Text(t::kValidationWarning, this));
  layout->addWidget(Text(t::kValidationButtons, this));
  layout->addWidget(question);
  layout->addWidget(group);
  auto *buttons = new QHBoxLayout;
  buttons->addWidget(view);
  buttons->addStretch();
  buttons->addWidget(confirm);
  buttons->addWidget(no);
  layout->addLayout(buttons);
  resize(600, 520);
}

void IssuanceDataDialog::Set_AR_CERT_data(const SDadosEmissao &dados, const SDadosAR &ar) {
  dados_ = dados;
  ar_ = ar;
  const ValidacaoTexts texts = MakeValidacaoTexts(dados_, GetCSPIniValue("usr"));
  const std::string *values[8] = {&texts.cn,       &texts.cnpj,      &texts.email, &texts.midia,
                                  &texts.validade, &texts.categoria, &texts.nome,  &texts.usuario};
  for (int i = 0; i < 8; ++i) fields_[i]->setText(QString::fromStdString(*values[i]));
}

// ---- 186

RaDataDialog::RaDataDialog(QWidget *parent) : QDialog(parent) {
  CommonLook(this, t::kRaDataCaption);
  nome_ = new QLabel(this);
  nome_->setObjectName("c1054");
  fone_ = new QLabel(this);
  fone_->setObjectName("c1055");
  site_ = new QLabel(this);
  site_->setObjectName("c1056");
  for (QLabel *value : {nome_, fone_, site_}) value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto *form = new QFormLayout;
  form->addRow("Nome:", nome_);
  form->addRow("Telefone:", fone_);
  form->addRow("Site:", site_);
  auto *close = Button("Fechar", "cancel", this);
  close->setDefault(true);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  auto *layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addLayout(ButtonRow({close}));
  resize(460, 160);
}

void RaDataDialog::SetRaData(const SDadosAR &ar) {
  ar_ = ar;
  nome_->setText(QString::fromStdString(ar_.nomeAR));
  fone_->setText(QString::fromStdString(ar_.foneAR));
  site_->setText(QString::fromStdString(ar_.siteAR));
}

// ---- 188

IssuanceConfirmDialog::IssuanceConfirmDialog(QWidget *parent) : QDialog(parent) {
  CommonLook(this, text::kBoxTitle);
  auto *yes = Button("Sim", "ok", this);
  auto *no = Button("Não", "cancel", this);
  no->setDefault(true);
  connect(yes, &QPushButton::clicked, this, &QDialog::accept);
  connect(no, &QPushButton::clicked, this, &QDialog::reject);
  auto *top = new QHBoxLayout;
  top->addWidget(Picture(this));
  top->addWidget(Text(t::kConfirmQuestion, this), 1);
  auto *layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(ButtonRow({yes, no}));
  resize(420, 140);
}

}  // namespace fennik::ui
