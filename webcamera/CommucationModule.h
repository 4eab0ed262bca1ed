// The module that runs the camera HTTP server: its lifecycle is the WebCamera's. Lifecycle
// slots on the main thread through the IModule status wrappers; onDebugCmd on the console
// thread. No state and no lock of its own.
#pragma once

#include "IModule.h"

class CommucationModule : public IModule {
public:
    // The singleton, created on first use (by the module manager).
    static IModule* getInstance();
    ~CommucationModule() override;

    // init, start, stop and uninit of the WebCamera singleton: 0 when it succeeds, else 1.
    // init binds the server's port (8329 unless the server was told otherwise).
    RET_E initModule() override;
    RET_E startModule() override;
    RET_E stopModule() override;
    RET_E uninitModule() override;
    // The module defines no debug command; always 0.
    int onDebugCmd(Event& event) override;

private:
    CommucationModule();
};
