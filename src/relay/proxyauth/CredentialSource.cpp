#include "CredentialSource.h"

CredentialSource::~CredentialSource() = default;

void CredentialSource::withdraw() {}

void CredentialSource::accepted(const CredentialRequest &) {}
