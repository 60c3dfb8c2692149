/*
 * Sends one ready-made authorization value and treats a further challenge as a refusal. first()
 * empties the stored value, so it is good for one call.
 */
#include "OneLegExchange.h"

#include "ProxyCredentials.h"
#include "SecretBytes.h"

OneLegExchange::OneLegExchange(AuthScheme scheme, QByteArray authorization)
    : m_scheme(scheme), m_authorization(std::move(authorization))
{
}

OneLegExchange::~OneLegExchange()
{
    // Matters when the exchange is dropped before first() has moved the value out.
    SecretBytes::wipe(m_authorization);
}

AuthExchange::Step OneLegExchange::first()
{
    // Handed over once; this copy is not needed again.
    QByteArray value = std::exchange(m_authorization, {});
    return answer(std::move(value));
}

AuthExchange::Step OneLegExchange::next(const QList<AuthChallenge> &)
{
    return refused();
}
