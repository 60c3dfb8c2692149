#include "AuthExchange.h"

AuthExchange::~AuthExchange() = default;

AuthExchange::Step AuthExchange::answer(QByteArray authorization)
{
    return {Step::Kind::Answer, std::move(authorization), {}};
}

AuthExchange::Step AuthExchange::refused()
{
    return {Step::Kind::Refused, {}, {}};
}

AuthExchange::Step AuthExchange::broken(QString problem)
{
    return {Step::Kind::Broken, {}, std::move(problem)};
}
