// SPDX-License-Identifier: MIT
// The demo site: a page of links, a greeting and a picture.
#pragma once

#include "brellind.h"

class MyHttpd : public Brellind {
public:
    bool onRequest(SOCKET socket, const char* path, StringMap* params) override;
};
