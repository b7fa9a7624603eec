#pragma once

#include <optional>

#include <QDialog>
#include <QList>

#include "ServiceSetup.h"

class QLabel;
class QLineEdit;

// The small dialog that asks for a user name and password after a server
// refused the credentials. The answer is kept by the caller in memory only;
// the dialog writes nothing anywhere.
class LoginDialog final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LoginDialog)

public:
    // `offered`: credentials of the server's installation, filled in for the
    // user to accept or change; the password stays masked.
    LoginDialog(const LoginRequest &request, const std::optional<ServiceCredentials> &offered,
                QWidget *parent = nullptr);

    ServiceCredentials credentials() const;
    QLineEdit *userEdit() const { return m_user; }
    QLineEdit *passwordEdit() const { return m_password; }
    QLabel *offerNote() const { return m_offer; }

    // Shows the dialog for `request` modally: the credentials, or nothing when
    // cancelled. Debian's SYSDBA password is offered only for this machine's
    // verified server (isVerifiedLocalServer) and when the file can be read.
    static std::optional<ServiceCredentials> ask(QWidget *parent, const LoginRequest &request);

    // What ask() fills in for `server`: the credentials in Debian's
    // SYSDBA.password (or `file`) for the verified local server only.
    static std::optional<ServiceCredentials> offeredCredentials(const QString &server, const QString &file = {});

    // Tests: the next dialog is not shown and gives `answer` (nothing: cancel).
    static void queueAnswer(const std::optional<ServiceCredentials> &answer);
    // Tests: the requests of the dialogs answered from the queue, oldest first.
    static QList<LoginRequest> takeAsked();

private:
    QLineEdit *m_user = nullptr;
    QLineEdit *m_password = nullptr;
    QLabel *m_offer = nullptr;
};

