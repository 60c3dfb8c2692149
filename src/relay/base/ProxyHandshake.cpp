#include "ProxyHandshake.h"

ProxyHandshake::~ProxyHandshake() = default;
