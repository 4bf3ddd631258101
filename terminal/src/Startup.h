#pragma once
// What the program sets up around its window; the demo build of the window
// (tools/demo/TollvikDemo.cpp) starts the same way.

class QApplication;

namespace tollvik {

// Application attributes and identity: before the application object is created.
void prepareApplication();

// The program's style sheet: once the application object exists.
void styleApplication(QApplication& app);

} // namespace tollvik
