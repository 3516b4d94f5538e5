#pragma once
// The models' registration with QML, part of the app rather than of the views, whose tests
// register stand-ins under the same names instead.

namespace sonvella {

// Registers the models under "Sonvella.Desktop", so views declare properties of their types
// (LibraryViewModel, its parts, the recordings, the player, the setup sheet's model and its part,
// the desktop shell). QML cannot create them. Call once before loading the views.
void registerModelTypes();

}  // namespace sonvella
