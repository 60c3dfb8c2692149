#include "NegotiateAuth.h"

#include <QtConcurrent/QtConcurrentRun>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

namespace {

// SPNEGO, 1.3.6.1.5.5.2: what RFC 4559 carries; it wraps Kerberos.
gss_OID_desc SpnegoOid = {6, const_cast<char *>("\x2b\x06\x01\x05\x05\x02")};

// Every message GSSAPI has for one status code, joined.
QString statusText(OM_uint32 code, int type)
{
    QStringList parts;
    OM_uint32 context = 0;
    // Bounded: GSSAPI's message chain is short, but it is not ours.
    for (int i = 0; i < 8; ++i) {
        OM_uint32 minor = 0;
        gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
        const OM_uint32 major = gss_display_status(&minor, code, type, GSS_C_NO_OID, &context, &text);
        if (GSS_ERROR(major))
            break;
        QByteArray line(static_cast<const char *>(text.value), qsizetype(text.length));
        // Some texts count their final NUL.
        while (line.endsWith('\0'))
            line.chop(1);
        parts << QString::fromUtf8(line).trimmed();
        gss_release_buffer(&minor, &text);
        if (context == 0)
            break;
    }
    return parts.join(QStringLiteral("; "));
}

QString failure(const char *step, OM_uint32 major, OM_uint32 minor)
{
    QString text = QStringLiteral("Negotiate (GSSAPI %1): ").arg(QLatin1String(step)) + statusText(major, GSS_C_GSS_CODE);
    const QString mech = minor ? statusText(minor, GSS_C_MECH_CODE) : QString();
    if (!mech.isEmpty())
        text += QStringLiteral(": ") + mech;
    // GSSAPI's texts are its own, but may quote names from files: no controls.
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char('?');
    }
    // No ticket, or an expired one: what the user can do about it.
    const OM_uint32 routine = GSS_ROUTINE_ERROR(major);
    if (routine == GSS_S_NO_CRED || routine == GSS_S_CREDENTIALS_EXPIRED)
        text += QStringLiteral("; run kinit to get a ticket");
    return text;
}

} // namespace

NegotiateAuth::NegotiateAuth(QObject *parent) : QObject(parent)
{
    connect(&m_watcher, &QFutureWatcher<Result>::finished, this, [this] {
        const Result result = m_watcher.result();
        if (result.token.isEmpty())
            emit failed(result.error);
        else
            emit tokenReady(result.token);
    });
}

NegotiateAuth::~NegotiateAuth() = default;

void NegotiateAuth::start(const QString &proxyHost)
{
    const QByteArray service = "HTTP@" + proxyHost.toUtf8();
    m_watcher.setFuture(QtConcurrent::run(m_maker, service));
}

NegotiateAuth::Result NegotiateAuth::makeToken(const QByteArray &service)
{
    Result result;
    OM_uint32 minor = 0;
    gss_buffer_desc nameBuffer{size_t(service.size()), const_cast<char *>(service.constData())};
    gss_name_t name = GSS_C_NO_NAME;
    OM_uint32 major = gss_import_name(&minor, &nameBuffer, GSS_C_NT_HOSTBASED_SERVICE, &name);
    if (GSS_ERROR(major)) {
        result.error = failure("import_name", major, minor);
        return result;
    }
    OM_uint32 ignored = 0;
    // The user's Kerberos credentials first, on their own: without a ticket
    // this is where Kerberos says so in its own words ("No Kerberos
    // credentials available (default cache: ...)"), which SPNEGO would hide.
    gss_OID_set_desc kerberos{1, const_cast<gss_OID>(gss_mech_krb5)};
    gss_cred_id_t credentials = GSS_C_NO_CREDENTIAL;
    major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &kerberos, GSS_C_INITIATE, &credentials, nullptr,
                             nullptr);
    if (GSS_ERROR(major)) {
        result.error = failure("acquire_cred", major, minor);
        gss_release_name(&ignored, &name);
        return result;
    }
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_buffer_desc token = GSS_C_EMPTY_BUFFER;
    major = gss_init_sec_context(&minor, credentials, &context, name, &SpnegoOid, 0, 0, GSS_C_NO_CHANNEL_BINDINGS,
                                 GSS_C_NO_BUFFER, nullptr, &token, nullptr, nullptr);
    if (GSS_ERROR(major))
        result.error = failure("init_sec_context", major, minor);
    else if (token.length == 0)
        result.error = QStringLiteral("Negotiate (GSSAPI init_sec_context): no token was made");
    else
        result.token = QByteArray(static_cast<const char *>(token.value), qsizetype(token.length));
    gss_release_buffer(&ignored, &token);
    gss_release_cred(&ignored, &credentials);
    if (context != GSS_C_NO_CONTEXT)
        gss_delete_sec_context(&ignored, &context, GSS_C_NO_BUFFER);
    gss_release_name(&ignored, &name);
    return result;
}
