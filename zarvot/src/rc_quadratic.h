// The quadratic-model rate control: GOP budgets, picture targets, the QP
// decisions of RCUpdateMode 0 to 3 at frame and basic-unit level, and the
// two models fitted over sliding windows of P pictures or basic units:
// texture bits / MAD = X1 / Q + X2 / Q^2, and MAD = c1 x previous MAD + c2.
// QPs inside the record carry the bit-depth offset.
#pragma once

struct VideoParams;
struct InputParams;
struct GenericRateControl;
struct QuadraticRateControl;

// --- Records and set-up ---

// A record with its four basic-unit arrays (FrameSizeInMbs / BasicUnit
// entries) and its start values; the release frees and clears it.
void rc_alloc_quadratic(VideoParams* p_Vid, InputParams* p_Inp, QuadraticRateControl** p_quad);
void rc_free_quadratic(QuadraticRateControl** p_quad);
// Copies every field and the four arrays; the destination keeps its arrays.
void copy_rc_quadratic_state(VideoParams* p_Vid, InputParams* p_Inp, QuadraticRateControl* dst,
                             const QuadraticRateControl* src);
// Installs the VideoParams rate-control members and sets the sequence's
// start values (BasicUnit is cut to the frame, InitialQP 0 chosen).
void init_rate_control_functions(VideoParams* p_Vid, InputParams* p_Inp);
// The budget of `np` P and `nb` B pictures and the QP the GOP starts from.
void rc_init_gop_budget(VideoParams* p_Vid, InputParams* p_Inp, int np, int nb);

// --- The VideoParams members ---

// rc_init_picture: whole picture, first field, compute target, target weight.
void quadratic_init_picture(VideoParams* p_Vid, InputParams* p_Inp, QuadraticRateControl* quad,
                            GenericRateControl* gen, int whole_picture, int first_field,
                            int compute_target, float weight);
// rc_update_picture: counts and complexities after a frame or field pair.
void quadratic_update_picture(VideoParams* p_Vid, InputParams* p_Inp, QuadraticRateControl* quad,
                              GenericRateControl* gen, int bits);
// rc_update_model: buffer, bounds and, after P pictures, the models.
void quadratic_update_model(VideoParams* p_Vid, InputParams* p_Inp, int bits);
// rc_compute_qp of each RCUpdateMode; the result is current_qp.
int compute_qp_mode0(VideoParams* p_Vid, InputParams* p_Inp, QuadraticRateControl* quad,
                     GenericRateControl* gen, int first_field);
int compute_qp_mode1(VideoParams* p_Vid, InputParams* p_Inp, QuadraticRateControl* quad,
                     GenericRateControl* gen, int first_field);
int compute_qp_mode2(VideoParams* p_Vid, InputParams* p_Inp, QuadraticRateControl* quad,
                     GenericRateControl* gen, int first_field);
int compute_qp_mode3(VideoParams* p_Vid, InputParams* p_Inp, QuadraticRateControl* quad,
                     GenericRateControl* gen, int first_field);

// --- Models ---

// Both models after a P picture or a basic unit of one. A MAD of 0 (a flat
// or exactly predicted picture) is not entered into the windows.
void updateRCModel(VideoParams* p_Vid, InputParams* p_Inp, QuadraticRateControl* quad,
                   GenericRateControl* gen);
// current_qp for a texture budget of `bits` from the rate model and
// current_mad.
void solve_qstep(QuadraticRateControl* quad, int bits);
// Quantiser step of a QP, and the QP of a step (0 .. 51 + offset; a step
// that is not finite gives 51 + offset).
double qp_to_qstep(int qp);
int qstep_to_qp(double qstep, int qp_bd_offset);

// --- Rules both layers share ---

// A P picture: slice type P, or any picture after the first with
// RCUpdateMode 1.
bool rc_p_picture(const VideoParams* p_Vid, const InputParams* p_Inp);
// Frame level: the basic unit is the whole frame.
bool rc_frame_level(const VideoParams* p_Vid);
// Interlaced coding: PicInterlace 2 or MbInterlace not 0.
bool rc_interlaced(const InputParams* p_Inp);
// `value` raised to `low`, then lowered to `high` (which wins when they cross).
int rc_clip(int low, int high, int value);
// A value converted to int, saturated at the int limits; NaN gives 0.
int rc_to_int(double value);
