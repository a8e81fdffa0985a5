// The start-up's wiring of the machine to the features: the machine names no
// feature, so the program hands it their functions before the first frame.
#pragma once

// Fills machine_hooks (runtime/bus/machine_edge.h) and installs the GPU back
// end's peers (texture packs, the GL and Vulkan back ends) and the disc
// layer's mod source (the mod plan's sector patches and appended tracks),
// and puts the widescreen entries in the services table compiled code calls.
void app_install_machine_hooks();
