// Declaring the effect's four parameters and its custom interface.
#include "shell/handlers.h"

namespace {

// The three sliders are declared from a table, then the mesh with a newly made default value, and
// last the custom interface is registered. Every parameter is appended, so the order of
// declaration fixes its position and must agree with ParamRows to ParamMesh. The first refused
// parameter ends the set-up with the host's code.
constexpr int32_t kAppend = -1; // DeclareParam position: after the last declared one

// Identifiers are not positions: Quality has identifier 5 but is declared third, at position 3.
struct SliderSpec {
    int32_t identifier;
    StringIndex name;
    int32_t flags;
    int32_t minimum;
    int32_t maximum;
    int32_t defaultValue;
};

// Identifier 3 is not used: the mesh has 4 and Quality 5.
constexpr SliderSpec kSliders[] = {
    {1, StrRows, 2, RowsMin, RowsMax, RowsDefault},
    {2, StrColumns, 2, ColumnsMin, ColumnsMax, ColumnsDefault},
    {5, StrQuality, 0, QualityMin, QualityMax, QualityDefault},
};

constexpr int32_t kMeshIdentifier = 4;
constexpr int32_t kMeshParamFlags = 0x20;
constexpr int32_t kMeshUIFlags = 1;
constexpr int16_t kMeshControlWidth = 262;
constexpr int16_t kMeshControlHeight = 40;
constexpr int16_t kMeshArbitraryId = 1234;
constexpr uint32_t kMeshRefcon = 0xDEADBEEF;

constexpr HostCustomUIRecord kCustomInterface = {0, 5, {{0, 0, 0}, {100, 100, 0}, {0, 0, 0}}};

void CopyName(HostInput* input, HostParam& definition, StringIndex name) {
    input->utils->CopyText(definition.name, HostNameLength, GetEffectString(input, name));
}

} // namespace

HostError HandleParamsSetup(HostInput* input, HostOutput* output, HostParam*, HostImage*) {
    const HostInterfaceServices& inter = *input->inter;
    for (const SliderSpec& spec : kSliders) {
        // Zeroed afresh for each slider, so fields not set below reach the host as 0.
        HostParam definition{};
        definition.kind = HostParamKindSlider;
        CopyName(input, definition, spec.name);
        definition.identifier = spec.identifier;
        definition.paramFlags = spec.flags;
        HostSliderDef& slider = definition.u.slider;
        slider.value = spec.defaultValue;
        // Both ranges get the same bounds, so Rows has 1 to 31 in each.
        slider.validMin = slider.sliderMin = spec.minimum;
        slider.validMax = slider.sliderMax = spec.maximum;
        slider.defaultValue = spec.defaultValue;
        if (const HostError error = inter.DeclareParam(input->effectReference, kAppend, &definition)) return error;
    }

    HostParam definition{};
    CopyName(input, definition, StrDistortionMesh);
    definition.identifier = kMeshIdentifier;
    definition.kind = HostParamKindArbitrary;
    definition.uiFlags = kMeshUIFlags;
    definition.uiWidth = kMeshControlWidth;
    definition.uiHeight = kMeshControlHeight;
    definition.paramFlags = kMeshParamFlags;
    definition.u.arb.id = kMeshArbitraryId;
    definition.u.arb.refcon = kMeshRefcon;
    // Made just before its declaration, so only a refusal of this one parameter has to dispose of
    // it.
    if (const HostError error = NewDefaultMesh(input, output, &definition.u.arb.defaultValue)) return error;
    if (const HostError error = inter.DeclareParam(input->effectReference, kAppend, &definition)) {
        // Refused, so the host never took the default mesh.
        DisposeMesh(input, output, definition.u.arb.defaultValue);
        return error;
    }

    const HostError result = inter.RegisterInterface(input->effectReference, &kCustomInterface);
    // Set even if the registration failed, as all parameters are declared by now: the layer at
    // position 0 and four more make 5.
    output->paramCount = ParamCount;
    return result;
}
