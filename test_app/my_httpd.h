// SPDX-License-Identifier: MIT
// The demo site: a page of links, a greeting and a picture.
#pragma once

#include "brellind.h"

class MyHttpd : public Brellind {
public:
    // Ends the server before the site is gone, as every derived class must.
    ~MyHttpd() override;
    bool onRequest(SOCKET socket, const char* path, StringMap* params) override;
};
