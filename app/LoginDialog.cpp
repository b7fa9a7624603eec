/*
 * Builds the dialog that asks again for credentials after a server refused them. ask() first
 * checks a mutex-guarded queue of test answers: if one is waiting, it records the request and
 * returns that answer without building a widget. Only when the queue is empty does it show a modal
 * dialog. That dialog is prefilled from Debian's SYSDBA.password only when offeredCredentials
 * finds the server is the verified local one.
 */
#include "LoginDialog.h"

#include <mutex>

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QQueue>
#include <QVBoxLayout>

#include "ServerRoute.h"

namespace {

QString debianPasswordFile()
{
    return debianServerFile(QStringLiteral("SYSDBA.password"));
}

// Guards both g_answers and g_asked; every function below that touches either list takes this lock
// first.
std::mutex g_mutex;
// Answers that ask() returns instead of showing a dialog, oldest first; an empty optional acts as
// a cancel.
QQueue<std::optional<ServiceCredentials>> g_answers;
QList<LoginRequest> g_asked;

} // namespace

LoginDialog::LoginDialog(const LoginRequest &request, const std::optional<ServiceCredentials> &offered,
                         QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("LoginDialog"));
    setWindowTitle(QStringLiteral("Logowanie do serwera Firebird"));
    setModal(true);

    auto *layout = new QVBoxLayout(this);
    auto *intro = new QLabel(QStringLiteral("Serwer %1 nie przyjął użytkownika %2 z tym hasłem. Podaj nazwę "
                                            "użytkownika i hasło; program pamięta je tylko do zamknięcia.")
                                 .arg(request.server, request.user),
                             this);
    intro->setObjectName(QStringLiteral("Intro"));
    intro->setWordWrap(true);
    // Plain text keeps the server name, user name and refusal from being read as rich-text markup.
    intro->setTextFormat(Qt::PlainText);
    layout->addWidget(intro);
    if (!request.refusal.isEmpty()) {
        auto *refusal = new QLabel(request.refusal, this);
        refusal->setObjectName(QStringLiteral("Refusal"));
        refusal->setWordWrap(true);
        refusal->setTextFormat(Qt::PlainText);
        layout->addWidget(refusal);
    }

    auto *form = new QFormLayout;
    // An offered user name replaces the one the server refused; otherwise the refused name is
    // shown for correction.
    m_user = new QLineEdit(offered ? offered->user : request.user, this);
    m_user->setObjectName(QStringLiteral("User"));
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("Password"));
    m_password->setEchoMode(QLineEdit::Password);
    if (offered)
        m_password->setText(offered->password);
    form->addRow(QStringLiteral("&Użytkownik:"), m_user);
    form->addRow(QStringLiteral("&Hasło:"), m_password);
    layout->addLayout(form);

    m_offer = new QLabel(QStringLiteral("Hasło wpisano z pliku %1.").arg(debianPasswordFile()), this);
    m_offer->setObjectName(QStringLiteral("Offer"));
    m_offer->setWordWrap(true);
    // The note appears only when the password field was filled from the file.
    m_offer->setVisible(offered.has_value());
    layout->addWidget(m_offer);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Anuluj"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    (offered || m_user->text().isEmpty() ? m_user : m_password)->setFocus(Qt::OtherFocusReason);
}

ServiceCredentials LoginDialog::credentials() const
{
    return {m_user->text(), m_password->text()};
}

std::optional<ServiceCredentials> LoginDialog::ask(QWidget *parent, const LoginRequest &request)
{
    {
        std::lock_guard lock(g_mutex);
        // The lock is held only for the queue check and is released before the modal exec(), so
        // the lock is never held while the dialog waits for the user.
        if (!g_answers.isEmpty()) {
            g_asked.append(request);
            return g_answers.dequeue();
        }
    }
    LoginDialog dialog(request, offeredCredentials(request.server), parent);
    // Any ending other than OK, Esc included, gives no credentials.
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.credentials();
}

std::optional<ServiceCredentials> LoginDialog::offeredCredentials(const QString &server, const QString &file)
{
    if (!isVerifiedLocalServer(server))
        return std::nullopt;
    // An empty `file` falls back to the default Debian path; whatever the read yields, including
    // nothing, is returned as is.
    return debianServerCredentials(file.isEmpty() ? debianPasswordFile() : file);
}

void LoginDialog::queueAnswer(const std::optional<ServiceCredentials> &answer)
{
    std::lock_guard lock(g_mutex);
    g_answers.enqueue(answer);
}

QList<LoginRequest> LoginDialog::takeAsked()
{
    std::lock_guard lock(g_mutex);
    // Hands back the recorded requests and leaves the list empty, so each call sees only the
    // requests since the last one.
    return std::exchange(g_asked, {});
}
