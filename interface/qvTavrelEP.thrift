// The service qvTavrelEP: every record that crosses the pipe and the 138 methods in their
// fixed order. The build generates the C++ records, the concurrent client and the processor
// from this file (thrift --gen cpp:no_skeleton).
//
// Conventions of this definition:
// - No field is `required` or `optional`: every field is written on every write, and a read
//   takes what arrives and skips unknown ids and known ids of another wire type.
// - A driver ViBoolean and every 16-bit driver value travel as i16; `bool` carries only the
//   null flags of the Nulls_* records.
// - Character and data buffers travel as list<i8>, never as `binary`; the one text output,
//   `info` of Ret_qvTavrel_GetCalUserDefinedInfo, is a string.
// - A method's number (its place in the service) is noted before each group of records and
//   before each method; the numbers are the order of every per-method table of the system.

namespace cpp qvTavrelThriftInterface

// The status of a remote call: the driver's status code (0 success, negative error,
// positive warning) and its text in the driver session's language.
struct RetStatus {
  1: i32 code,
  2: string localizedTextDescription,
}

// The result of registerClientSession.
struct RetRegisterClientSession {
  1: RetStatus status,
  2: i32 clientID,
  3: i32 stolenClientID,
}

// 4 configureOutputResistance
struct Nulls_qvTavrel_ConfigureOutputResistance {
  1: bool channelName,
}

// 5 measureMultiple
struct Nulls_qvTavrel_MeasureMultiple {
  1: bool channelName,
  2: bool voltageMeasurements,
  3: bool currentMeasurements,
}
struct Ret_qvTavrel_MeasureMultiple {
  1: RetStatus status,
  2: list<double> voltageMeasurements,
  3: list<double> currentMeasurements,
}

// 6 parseChannelCount
struct Nulls_qvTavrel_ParseChannelCount {
  1: bool channelsString,
  2: bool numberOfChannels,
}
struct Ret_qvTavrel_ParseChannelCount {
  1: RetStatus status,
  2: i32 numberOfChannels,
}

// 7 lockSession
struct Nulls_qvTavrel_LockSession {
  1: bool callerHasLock,
}
struct Ret_qvTavrel_LockSession {
  1: RetStatus status,
  2: i16 callerHasLock,
}

// 8 setAttributeViSession
struct Nulls_qvTavrel_SetAttributeViSession {
  1: bool channelName,
}

// 9 fetchMultiple
struct Nulls_qvTavrel_FetchMultiple {
  1: bool channelName,
  2: bool voltageMeasurements,
  3: bool currentMeasurements,
  4: bool inCompliance,
  5: bool actualCount,
}
struct Ret_qvTavrel_FetchMultiple {
  1: RetStatus status,
  2: list<double> voltageMeasurements,
  3: list<double> currentMeasurements,
  4: list<i16> inCompliance,
  5: i32 actualCount,
}

// 12 importAttributeConfigurationBuffer
struct Nulls_qvTavrel_ImportAttributeConfigurationBuffer {
  1: bool configuration,
}

// 15 configurePulseBiasVoltageLimit
struct Nulls_qvTavrel_ConfigurePulseBiasVoltageLimit {
  1: bool channelName,
}

// 16 gvMeasureMultipleWithCompliance
struct Nulls_GV_qvTavrel_MeasureMultipleWithCompliance {
  1: bool channelName,
  2: bool voltageMeasurements,
  3: bool currentMeasurements,
  4: bool inCompliance,
}
struct Ret_GV_qvTavrel_MeasureMultipleWithCompliance {
  1: RetStatus status,
  2: list<double> voltageMeasurements,
  3: list<double> currentMeasurements,
  4: list<i16> inCompliance,
}

// 17 configureCurrentLevelRange
struct Nulls_qvTavrel_ConfigureCurrentLevelRange {
  1: bool channelName,
}

// 18 configureDigitalEdgeMeasureTrigger
struct Nulls_qvTavrel_ConfigureDigitalEdgeMeasureTrigger {
  1: bool inputTerminal,
}

// 20 configureOutputRange
struct Nulls_qvTavrel_ConfigureOutputRange {
  1: bool channelName,
}

// 22 attributeWasSetByUser
struct Nulls_qvTavrel_AttributeWasSetByUser {
  1: bool channelName,
  2: bool wasSetByUser,
}
struct Ret_qvTavrel_AttributeWasSetByUser {
  1: RetStatus status,
  2: i16 wasSetByUser,
}

// 23 getAttributeFlags
struct Nulls_qvTavrel_GetAttributeFlags {
  1: bool attributeFlags,
  2: bool attributeSupported,
}
struct Ret_qvTavrel_GetAttributeFlags {
  1: RetStatus status,
  2: i32 attributeFlags,
  3: i16 attributeSupported,
}

// 24 exportSignal
struct Nulls_qvTavrel_ExportSignal {
  1: bool signalIdentifier,
  2: bool outputTerminal,
}

// 25 configureSense
struct Nulls_qvTavrel_ConfigureSense {
  1: bool channelName,
}

// 26 getAttributeViInt64
struct Nulls_qvTavrel_GetAttributeViInt64 {
  1: bool channelName,
  2: bool value,
}
struct Ret_qvTavrel_GetAttributeViInt64 {
  1: RetStatus status,
  2: i64 value,
}

// 27 configurePulseCurrentLimit
struct Nulls_qvTavrel_ConfigurePulseCurrentLimit {
  1: bool channelName,
}

// 28 setAttributeViInt32
struct Nulls_qvTavrel_SetAttributeViInt32 {
  1: bool channelName,
}

// 29 configureOVP
struct Nulls_qvTavrel_ConfigureOVP {
  1: bool channelName,
}

// 30 createAdvancedSequence
struct Nulls_qvTavrel_CreateAdvancedSequence {
  1: bool sequenceName,
  2: bool attributeIDs,
}

// 32 getNextInterchangeWarning
struct Nulls_qvTavrel_GetNextInterchangeWarning {
  1: bool warnString,
}
struct Ret_qvTavrel_GetNextInterchangeWarning {
  1: RetStatus status,
  2: list<i8> warnString,
  3: i32 returnSizeOnNullArray,
}

// 34 configureAutoZero
struct Nulls_qvTavrel_ConfigureAutoZero {
  1: bool channelName,
}

// 36 configurePulseVoltageLevel
struct Nulls_qvTavrel_ConfigurePulseVoltageLevel {
  1: bool channelName,
}

// 37 configureCurrentLevel
struct Nulls_qvTavrel_ConfigureCurrentLevel {
  1: bool channelName,
}

// 38 configureDigitalEdgeSourceTrigger
struct Nulls_qvTavrel_ConfigureDigitalEdgeSourceTrigger {
  1: bool inputTerminal,
}

// 39 configureVoltageLevelRange
struct Nulls_qvTavrel_ConfigureVoltageLevelRange {
  1: bool channelName,
}

// 40 configureDigitalEdgeSequenceAdvanceTrigger
struct Nulls_qvTavrel_ConfigureDigitalEdgeSequenceAdvanceTrigger {
  1: bool inputTerminal,
}

// 41 enableSequenceInstructionCapturing
struct Nulls_qvTavrel_EnableSequenceInstructionCapturing {
  1: bool channelName,
}

// 43 configureVoltageLimitRange
struct Nulls_qvTavrel_ConfigureVoltageLimitRange {
  1: bool channelName,
}

// 44 measureMultipleWithCompliance
struct Nulls_qvTavrel_MeasureMultipleWithCompliance {
  1: bool channelName,
  2: bool voltageMeasurements,
  3: bool currentMeasurements,
  4: bool inCompliance,
}
struct Ret_qvTavrel_MeasureMultipleWithCompliance {
  1: RetStatus status,
  2: list<double> voltageMeasurements,
  3: list<double> currentMeasurements,
  4: list<i16> inCompliance,
}

// 45 readRegister
struct Nulls_qvTavrel_ReadRegister {
  1: bool value,
}
struct Ret_qvTavrel_ReadRegister {
  1: RetStatus status,
  2: i16 value,
}

// 46 getSelfCalLastTemp
struct Nulls_qvTavrel_GetSelfCalLastTemp {
  1: bool temperature,
}
struct Ret_qvTavrel_GetSelfCalLastTemp {
  1: RetStatus status,
  2: double temperature,
}

// 48 deleteAdvancedSequence
struct Nulls_qvTavrel_DeleteAdvancedSequence {
  1: bool sequenceName,
}

// 49 writeFlashEEPROMBlock
struct Nulls_qvTavrel_WriteFlashEEPROMBlock {
  1: bool data,
}

// 50 getAttributeWithOptionsViBoolean
struct Nulls_qvTavrel_GetAttributeWithOptionsViBoolean {
  1: bool channelName,
  2: bool value,
}
struct Ret_qvTavrel_GetAttributeWithOptionsViBoolean {
  1: RetStatus status,
  2: i16 value,
}

// 51 getSelfCalLastDateAndTime
struct Nulls_qvTavrel_GetSelfCalLastDateAndTime {
  1: bool year,
  2: bool month,
  3: bool day,
  4: bool hour,
  5: bool minute,
}
struct Ret_qvTavrel_GetSelfCalLastDateAndTime {
  1: RetStatus status,
  2: i32 year,
  3: i32 month,
  4: i32 day,
  5: i32 hour,
  6: i32 minute,
}

// 53 readFlashEEPROMBlock
struct Nulls_qvTavrel_ReadFlashEEPROMBlock {
  1: bool data,
}
struct Ret_qvTavrel_ReadFlashEEPROMBlock {
  1: RetStatus status,
  2: list<i8> data,
}

// 54 configurePulseBiasVoltageLevel
struct Nulls_qvTavrel_ConfigurePulseBiasVoltageLevel {
  1: bool channelName,
}

// 55 getAttributeWithOptionsViString
struct Nulls_qvTavrel_GetAttributeWithOptionsViString {
  1: bool channelName,
  2: bool value,
}
struct Ret_qvTavrel_GetAttributeWithOptionsViString {
  1: RetStatus status,
  2: list<i8> value,
  3: i32 returnSizeOnNullArray,
}

// 56 configureApertureTime
struct Nulls_qvTavrel_ConfigureApertureTime {
  1: bool channelName,
}

// 57 self_test
struct Nulls_qvTavrel_self_test {
  1: bool testResult,
  2: bool testMessage,
}
struct Ret_qvTavrel_self_test {
  1: RetStatus status,
  2: i16 testResult,
  3: list<i8> testMessage,
}

// 58 getAttributeViBoolean
struct Nulls_qvTavrel_GetAttributeViBoolean {
  1: bool channelName,
  2: bool value,
}
struct Ret_qvTavrel_GetAttributeViBoolean {
  1: RetStatus status,
  2: i16 value,
}

// 59 queryMaxCurrentLimit
struct Nulls_qvTavrel_QueryMaxCurrentLimit {
  1: bool channelName,
  2: bool maxCurrentLimit,
}
struct Ret_qvTavrel_QueryMaxCurrentLimit {
  1: RetStatus status,
  2: double maxCurrentLimit,
}

// 60 configureCurrentLimitRange
struct Nulls_qvTavrel_ConfigureCurrentLimitRange {
  1: bool channelName,
}

// 61 readCurrentTemperature
struct Nulls_qvTavrel_ReadCurrentTemperature {
  1: bool temperature,
}
struct Ret_qvTavrel_ReadCurrentTemperature {
  1: RetStatus status,
  2: double temperature,
}

// 62 getTriggerState
struct Nulls_qvTavrel_GetTriggerState {
  1: bool channelName,
  2: bool waitingTriggerState,
  3: bool missedTriggerState,
}
struct Ret_qvTavrel_GetTriggerState {
  1: RetStatus status,
  2: i16 waitingTriggerState,
  3: i16 missedTriggerState,
}

// 63 getAttributeWithOptionsViInt32
struct Nulls_qvTavrel_GetAttributeWithOptionsViInt32 {
  1: bool channelName,
  2: bool value,
}
struct Ret_qvTavrel_GetAttributeWithOptionsViInt32 {
  1: RetStatus status,
  2: i32 value,
}

// 64 changeExtCalPassword
struct Nulls_qvTavrel_ChangeExtCalPassword {
  1: bool oldPassword,
  2: bool newPassword,
}

// 65 getExtCalLastTemp
struct Nulls_qvTavrel_GetExtCalLastTemp {
  1: bool temperature,
}
struct Ret_qvTavrel_GetExtCalLastTemp {
  1: RetStatus status,
  2: double temperature,
}

// 66 configurePulseBiasCurrentLimit
struct Nulls_qvTavrel_ConfigurePulseBiasCurrentLimit {
  1: bool channelName,
}

// 67 measure
struct Nulls_qvTavrel_Measure {
  1: bool channelName,
  2: bool measurement,
}
struct Ret_qvTavrel_Measure {
  1: RetStatus status,
  2: double measurement,
}

// 68 queryMaxVoltageLevel
struct Nulls_qvTavrel_QueryMaxVoltageLevel {
  1: bool channelName,
  2: bool maxVoltageLevel,
}
struct Ret_qvTavrel_QueryMaxVoltageLevel {
  1: RetStatus status,
  2: double maxVoltageLevel,
}

// 69 configurePulseVoltageLimitRange
struct Nulls_qvTavrel_ConfigurePulseVoltageLimitRange {
  1: bool channelName,
}

// 70 configurePulseVoltageLimit
struct Nulls_qvTavrel_ConfigurePulseVoltageLimit {
  1: bool channelName,
}

// 71 setCalUserDefinedInfo
struct Nulls_qvTavrel_SetCalUserDefinedInfo {
  1: bool info,
}

// 72 getSequenceStep
struct Nulls_qvTavrel_GetSequenceStep {
  1: bool channelName,
  2: bool stepNumber,
  3: bool hasSequenceStarted,
}
struct Ret_qvTavrel_GetSequenceStep {
  1: RetStatus status,
  2: i32 stepNumber,
  3: i16 hasSequenceStarted,
}

// 73 configureDigitalEdgeStartTrigger
struct Nulls_qvTavrel_ConfigureDigitalEdgeStartTrigger {
  1: bool inputTerminal,
}

// 75 getCalUserDefinedInfo
struct Nulls_qvTavrel_GetCalUserDefinedInfo {
  1: bool info,
}
struct Ret_qvTavrel_GetCalUserDefinedInfo {
  1: RetStatus status,
  2: string info,
}

// 76 getExtCalLastDateAndTime
struct Nulls_qvTavrel_GetExtCalLastDateAndTime {
  1: bool year,
  2: bool month,
  3: bool day,
  4: bool hour,
  5: bool minute,
}
struct Ret_qvTavrel_GetExtCalLastDateAndTime {
  1: RetStatus status,
  2: i32 year,
  3: i32 month,
  4: i32 day,
  5: i32 hour,
  6: i32 minute,
}

// 77 queryOutputState
struct Nulls_qvTavrel_QueryOutputState {
  1: bool channelName,
  2: bool inState,
}
struct Ret_qvTavrel_QueryOutputState {
  1: RetStatus status,
  2: i16 inState,
}

// 78 getExtCalRecommendedInterval
struct Nulls_qvTavrel_GetExtCalRecommendedInterval {
  1: bool months,
}
struct Ret_qvTavrel_GetExtCalRecommendedInterval {
  1: RetStatus status,
  2: i32 months,
}

// 80 getCalUserDefinedInfoMaxSize
struct Nulls_qvTavrel_GetCalUserDefinedInfoMaxSize {
  1: bool infoSize,
}
struct Ret_qvTavrel_GetCalUserDefinedInfoMaxSize {
  1: RetStatus status,
  2: i32 infoSize,
}

// 81 setAttributeViString
struct Nulls_qvTavrel_SetAttributeViString {
  1: bool channelName,
  2: bool value,
}

// 82 getNextCoercionRecord
struct Nulls_qvTavrel_GetNextCoercionRecord {
  1: bool record,
}
struct Ret_qvTavrel_GetNextCoercionRecord {
  1: RetStatus status,
  2: list<i8> record,
}

// 83 discoverCurrentRanges
struct Nulls_qvTavrel_DiscoverCurrentRanges {
  1: bool channelName,
  2: bool currentRanges,
}
struct Ret_qvTavrel_DiscoverCurrentRanges {
  1: RetStatus status,
  2: list<double> currentRanges,
}

// 84 getAttributeViReal64
struct Nulls_qvTavrel_GetAttributeViReal64 {
  1: bool channelName,
  2: bool value,
}
struct Ret_qvTavrel_GetAttributeViReal64 {
  1: RetStatus status,
  2: double value,
}

// 85 getNextInstructionSequence
struct Nulls_qvTavrel_GetNextInstructionSequence {
  1: bool channelName,
  2: bool instructions,
}
struct Ret_qvTavrel_GetNextInstructionSequence {
  1: RetStatus status,
  2: list<i32> instructions,
}

// 86 configureOutputEnabled
struct Nulls_qvTavrel_ConfigureOutputEnabled {
  1: bool channelName,
}

// 89 getLastRetrievedMeasurement
struct Nulls_qvTavrel_GetLastRetrievedMeasurement {
  1: bool channelName,
  2: bool voltageMeasurements,
  3: bool currentMeasurements,
  4: bool inCompliance,
  5: bool changeCounter,
  6: bool outputFunction,
  7: bool reserved,
}
struct Ret_qvTavrel_GetLastRetrievedMeasurement {
  1: RetStatus status,
  2: list<double> voltageMeasurements,
  3: list<double> currentMeasurements,
  4: list<i16> inCompliance,
  5: list<i64> changeCounter,
  6: list<i32> outputFunction,
}

// 90 configureDigitalEdgePulseTrigger
struct Nulls_qvTavrel_ConfigureDigitalEdgePulseTrigger {
  1: bool inputTerminal,
}

// 91 setSequence
struct Nulls_qvTavrel_SetSequence {
  1: bool channelName,
  2: bool values,
  3: bool sourceDelays,
}

// 92 getMeasureEngineState
struct Nulls_qvTavrel_GetMeasureEngineState {
  1: bool channelName,
  2: bool measureEngineState,
}
struct Ret_qvTavrel_GetMeasureEngineState {
  1: RetStatus status,
  2: i16 measureEngineState,
}

// 93 getDeviceSessionState
struct Nulls_qvTavrel_GetDeviceSessionState {
  1: bool sessionState,
}
struct Ret_qvTavrel_GetDeviceSessionState {
  1: RetStatus status,
  2: i32 sessionState,
}

// 94 getChannelName
struct Nulls_qvTavrel_GetChannelName {
  1: bool name,
}
struct Ret_qvTavrel_GetChannelName {
  1: RetStatus status,
  2: list<i8> name,
  3: i32 returnSizeOnNullArray,
}

// 95 revision_query
struct Nulls_qvTavrel_revision_query {
  1: bool instrumentDriverRevision,
  2: bool firmwareRevision,
}
struct Ret_qvTavrel_revision_query {
  1: RetStatus status,
  2: list<i8> instrumentDriverRevision,
  3: list<i8> firmwareRevision,
}

// 97 setAttributeViBoolean
struct Nulls_qvTavrel_SetAttributeViBoolean {
  1: bool channelName,
}

// 98 getAttributeWithOptionsViInt64
struct Nulls_qvTavrel_GetAttributeWithOptionsViInt64 {
  1: bool channelName,
  2: bool value,
}
struct Ret_qvTavrel_GetAttributeWithOptionsViInt64 {
  1: RetStatus status,
  2: i64 value,
}

// 99 configurePulseCurrentLevel
struct Nulls_qvTavrel_ConfigurePulseCurrentLevel {
  1: bool channelName,
}

// 101 importAttributeConfigurationFile
struct Nulls_qvTavrel_ImportAttributeConfigurationFile {
  1: bool filePath,
}

// 103 gvMeasureMultiple
struct Nulls_GV_qvTavrel_MeasureMultiple {
  1: bool channelName,
  2: bool voltageMeasurements,
  3: bool currentMeasurements,
}
struct Ret_GV_qvTavrel_MeasureMultiple {
  1: RetStatus status,
  2: list<double> voltageMeasurements,
  3: list<double> currentMeasurements,
}

// 104 configureVoltageLimit
struct Nulls_qvTavrel_ConfigureVoltageLimit {
  1: bool channelName,
}

// 107 configureCurrentLimit
struct Nulls_qvTavrel_ConfigureCurrentLimit {
  1: bool channelName,
}

// 108 setAttributeViInt64
struct Nulls_qvTavrel_SetAttributeViInt64 {
  1: bool channelName,
}

// 109 getAttributeWithOptionsViReal64
struct Nulls_qvTavrel_GetAttributeWithOptionsViReal64 {
  1: bool channelName,
  2: bool value,
}
struct Ret_qvTavrel_GetAttributeWithOptionsViReal64 {
  1: RetStatus status,
  2: double value,
}

// 110 resetOutputProtection
struct Nulls_qvTavrel_ResetOutputProtection {
  1: bool channelName,
}

// 112 configurePulseCurrentLevelRange
struct Nulls_qvTavrel_ConfigurePulseCurrentLevelRange {
  1: bool channelName,
}

// 113 setAttributeViReal64
struct Nulls_qvTavrel_SetAttributeViReal64 {
  1: bool channelName,
}

// 114 configureVoltageLevel
struct Nulls_qvTavrel_ConfigureVoltageLevel {
  1: bool channelName,
}

// 115 getAttributeWithOptionsViSession
struct Nulls_qvTavrel_GetAttributeWithOptionsViSession {
  1: bool channelName,
  2: bool value,
}
struct Ret_qvTavrel_GetAttributeWithOptionsViSession {
  1: RetStatus status,
  2: i32 value,
}

// 116 getAttributeViInt32
struct Nulls_qvTavrel_GetAttributeViInt32 {
  1: bool channelName,
  2: bool value,
}
struct Ret_qvTavrel_GetAttributeViInt32 {
  1: RetStatus status,
  2: i32 value,
}

// 118 getAttributeViSession
struct Nulls_qvTavrel_GetAttributeViSession {
  1: bool channelName,
  2: bool value,
}
struct Ret_qvTavrel_GetAttributeViSession {
  1: RetStatus status,
  2: i32 value,
}

// 119 calSelfCalibrate
struct Nulls_qvTavrel_CalSelfCalibrate {
  1: bool channelName,
}

// 121 configureOutputFunction
struct Nulls_qvTavrel_ConfigureOutputFunction {
  1: bool channelName,
}

// 122 queryMinCurrentLimit
struct Nulls_qvTavrel_QueryMinCurrentLimit {
  1: bool channelName,
  2: bool minCurrentLimit,
}
struct Ret_qvTavrel_QueryMinCurrentLimit {
  1: RetStatus status,
  2: double minCurrentLimit,
}

// 123 configurePulseCurrentLimitRange
struct Nulls_qvTavrel_ConfigurePulseCurrentLimitRange {
  1: bool channelName,
}

// 124 getAttributeViString
struct Nulls_qvTavrel_GetAttributeViString {
  1: bool channelName,
  2: bool value,
}
struct Ret_qvTavrel_GetAttributeViString {
  1: RetStatus status,
  2: list<i8> value,
  3: i32 returnSizeOnNullArray,
}

// 127 getSequenceEngineState
struct Nulls_qvTavrel_GetSequenceEngineState {
  1: bool channelName,
  2: bool sequencerState,
}
struct Ret_qvTavrel_GetSequenceEngineState {
  1: RetStatus status,
  2: i16 sequencerState,
}

// 129 unlockSession
struct Nulls_qvTavrel_UnlockSession {
  1: bool callerHasLock,
}
struct Ret_qvTavrel_UnlockSession {
  1: RetStatus status,
  2: i16 callerHasLock,
}

// 130 exportAttributeConfigurationFile
struct Nulls_qvTavrel_ExportAttributeConfigurationFile {
  1: bool filePath,
}

// 132 queryInCompliance
struct Nulls_qvTavrel_QueryInCompliance {
  1: bool channelName,
  2: bool inCompliance,
}
struct Ret_qvTavrel_QueryInCompliance {
  1: RetStatus status,
  2: i16 inCompliance,
}

// 133 exportAttributeConfigurationBuffer
struct Nulls_qvTavrel_ExportAttributeConfigurationBuffer {
  1: bool configuration,
}
struct Ret_qvTavrel_ExportAttributeConfigurationBuffer {
  1: RetStatus status,
  2: list<i8> configuration,
}

// 134 configurePulseBiasCurrentLevel
struct Nulls_qvTavrel_ConfigurePulseBiasCurrentLevel {
  1: bool channelName,
}

// 135 getTriggerStateByName
struct Nulls_qvTavrel_GetTriggerStateByName {
  1: bool channelName,
  2: bool waitingTriggerState,
  3: bool missedTriggerState,
}
struct Ret_qvTavrel_GetTriggerStateByName {
  1: RetStatus status,
  2: i16 waitingTriggerState,
  3: i16 missedTriggerState,
}

// 138 configurePulseVoltageLevelRange
struct Nulls_qvTavrel_ConfigurePulseVoltageLevelRange {
  1: bool channelName,
}

service qvTavrelEP {
  /*   1 */ void pingServer(),
  /*   2 */ RetRegisterClientSession registerClientSession(1: string devGUID, 2: i32 processID),
  /*   3 */ RetStatus unregisterClientSession(1: i32 clientID),
  /*   4 */ RetStatus configureOutputResistance(1: Nulls_qvTavrel_ConfigureOutputResistance nulls, 2: i32 vi, 3: string channelName, 4: double resistance),
  /*   5 */ Ret_qvTavrel_MeasureMultiple measureMultiple(1: Nulls_qvTavrel_MeasureMultiple nulls, 2: i32 vi, 3: string channelName),
  /*   6 */ Ret_qvTavrel_ParseChannelCount parseChannelCount(1: Nulls_qvTavrel_ParseChannelCount nulls, 2: i32 vi, 3: string channelsString),
  /*   7 */ Ret_qvTavrel_LockSession lockSession(1: Nulls_qvTavrel_LockSession nulls, 2: i32 vi),
  /*   8 */ RetStatus setAttributeViSession(1: Nulls_qvTavrel_SetAttributeViSession nulls, 2: i32 vi, 3: string channelName, 4: i32 attribute, 5: i32 value),
  /*   9 */ Ret_qvTavrel_FetchMultiple fetchMultiple(1: Nulls_qvTavrel_FetchMultiple nulls, 2: i32 vi, 3: string channelName, 4: double timeout, 5: i32 count),
  /*  10 */ RetStatus waitForEvent(1: i32 vi, 2: i32 eventId, 3: double timeout),
  /*  11 */ RetStatus disable(1: i32 vi),
  /*  12 */ RetStatus importAttributeConfigurationBuffer(1: Nulls_qvTavrel_ImportAttributeConfigurationBuffer nulls, 2: i32 vi, 3: i32 size, 4: list<i8> configuration),
  /*  13 */ RetStatus commit(1: i32 vi),
  /*  14 */ RetStatus writeRegister(1: i32 vi, 2: i16 registerSize, 3: i16 offset, 4: i16 value),
  /*  15 */ RetStatus configurePulseBiasVoltageLimit(1: Nulls_qvTavrel_ConfigurePulseBiasVoltageLimit nulls, 2: i32 vi, 3: string channelName, 4: double limit),
  /*  16 */ Ret_GV_qvTavrel_MeasureMultipleWithCompliance gvMeasureMultipleWithCompliance(1: Nulls_GV_qvTavrel_MeasureMultipleWithCompliance nulls, 2: i32 vi, 3: string channelName, 4: i16 retrieveFromCache),
  /*  17 */ RetStatus configureCurrentLevelRange(1: Nulls_qvTavrel_ConfigureCurrentLevelRange nulls, 2: i32 vi, 3: string channelName, 4: double range),
  /*  18 */ RetStatus configureDigitalEdgeMeasureTrigger(1: Nulls_qvTavrel_ConfigureDigitalEdgeMeasureTrigger nulls, 2: i32 vi, 3: string inputTerminal, 4: i32 edge),
  /*  19 */ RetStatus createAdvancedSequenceStep(1: i32 vi, 2: i16 setAsActiveStep),
  /*  20 */ RetStatus configureOutputRange(1: Nulls_qvTavrel_ConfigureOutputRange nulls, 2: i32 vi, 3: string channelName, 4: i32 rangeType, 5: double range),
  /*  21 */ RetStatus writeDefaultCalValues(1: i32 vi),
  /*  22 */ Ret_qvTavrel_AttributeWasSetByUser attributeWasSetByUser(1: Nulls_qvTavrel_AttributeWasSetByUser nulls, 2: i32 vi, 3: string channelName, 4: i32 attributeId),
  /*  23 */ Ret_qvTavrel_GetAttributeFlags getAttributeFlags(1: Nulls_qvTavrel_GetAttributeFlags nulls, 2: i32 vi, 3: i32 attributeId),
  /*  24 */ RetStatus exportSignal(1: Nulls_qvTavrel_ExportSignal nulls, 2: i32 vi, 3: i32 signal, 4: string signalIdentifier, 5: string outputTerminal),
  /*  25 */ RetStatus configureSense(1: Nulls_qvTavrel_ConfigureSense nulls, 2: i32 vi, 3: string channelName, 4: i32 sense),
  /*  26 */ Ret_qvTavrel_GetAttributeViInt64 getAttributeViInt64(1: Nulls_qvTavrel_GetAttributeViInt64 nulls, 2: i32 vi, 3: string channelName, 4: i32 attribute),
  /*  27 */ RetStatus configurePulseCurrentLimit(1: Nulls_qvTavrel_ConfigurePulseCurrentLimit nulls, 2: i32 vi, 3: string channelName, 4: double limit),
  /*  28 */ RetStatus setAttributeViInt32(1: Nulls_qvTavrel_SetAttributeViInt32 nulls, 2: i32 vi, 3: string channelName, 4: i32 attribute, 5: i32 value),
  /*  29 */ RetStatus configureOVP(1: Nulls_qvTavrel_ConfigureOVP nulls, 2: i32 vi, 3: string channelName, 4: i16 enabled, 5: double limit),
  /*  30 */ RetStatus createAdvancedSequence(1: Nulls_qvTavrel_CreateAdvancedSequence nulls, 2: i32 vi, 3: string sequenceName, 4: i32 attributeIDCount, 5: list<i32> attributeIDs, 6: i16 setAsActiveSequence),
  /*  31 */ RetStatus clearInterchangeWarnings(1: i32 vi),
  /*  32 */ Ret_qvTavrel_GetNextInterchangeWarning getNextInterchangeWarning(1: Nulls_qvTavrel_GetNextInterchangeWarning nulls, 2: i32 vi, 3: i32 bufferSize),
  /*  33 */ RetStatus disableSourceTrigger(1: i32 vi),
  /*  34 */ RetStatus configureAutoZero(1: Nulls_qvTavrel_ConfigureAutoZero nulls, 2: i32 vi, 3: string channelName, 4: i32 autoZero),
  /*  35 */ RetStatus resetDevice(1: i32 vi),
  /*  36 */ RetStatus configurePulseVoltageLevel(1: Nulls_qvTavrel_ConfigurePulseVoltageLevel nulls, 2: i32 vi, 3: string channelName, 4: double level),
  /*  37 */ RetStatus configureCurrentLevel(1: Nulls_qvTavrel_ConfigureCurrentLevel nulls, 2: i32 vi, 3: string channelName, 4: double level),
  /*  38 */ RetStatus configureDigitalEdgeSourceTrigger(1: Nulls_qvTavrel_ConfigureDigitalEdgeSourceTrigger nulls, 2: i32 vi, 3: string inputTerminal, 4: i32 edge),
  /*  39 */ RetStatus configureVoltageLevelRange(1: Nulls_qvTavrel_ConfigureVoltageLevelRange nulls, 2: i32 vi, 3: string channelName, 4: double range),
  /*  40 */ RetStatus configureDigitalEdgeSequenceAdvanceTrigger(1: Nulls_qvTavrel_ConfigureDigitalEdgeSequenceAdvanceTrigger nulls, 2: i32 vi, 3: string inputTerminal, 4: i32 edge),
  /*  41 */ RetStatus enableSequenceInstructionCapturing(1: Nulls_qvTavrel_EnableSequenceInstructionCapturing nulls, 2: i32 vi, 3: string channelName, 4: i16 enable),
  /*  42 */ RetStatus disablePulseTrigger(1: i32 vi),
  /*  43 */ RetStatus configureVoltageLimitRange(1: Nulls_qvTavrel_ConfigureVoltageLimitRange nulls, 2: i32 vi, 3: string channelName, 4: double range),
  /*  44 */ Ret_qvTavrel_MeasureMultipleWithCompliance measureMultipleWithCompliance(1: Nulls_qvTavrel_MeasureMultipleWithCompliance nulls, 2: i32 vi, 3: string channelName, 4: i16 retrieveFromCache),
  /*  45 */ Ret_qvTavrel_ReadRegister readRegister(1: Nulls_qvTavrel_ReadRegister nulls, 2: i32 vi, 3: i16 registerSize, 4: i16 offset),
  /*  46 */ Ret_qvTavrel_GetSelfCalLastTemp getSelfCalLastTemp(1: Nulls_qvTavrel_GetSelfCalLastTemp nulls, 2: i32 vi),
  /*  47 */ RetStatus disableStartTrigger(1: i32 vi),
  /*  48 */ RetStatus deleteAdvancedSequence(1: Nulls_qvTavrel_DeleteAdvancedSequence nulls, 2: i32 vi, 3: string sequenceName),
  /*  49 */ RetStatus writeFlashEEPROMBlock(1: Nulls_qvTavrel_WriteFlashEEPROMBlock nulls, 2: i32 vi, 3: i32 address, 4: i32 size, 5: list<i8> data),
  /*  50 */ Ret_qvTavrel_GetAttributeWithOptionsViBoolean getAttributeWithOptionsViBoolean(1: Nulls_qvTavrel_GetAttributeWithOptionsViBoolean nulls, 2: i32 vi, 3: string channelName, 4: i32 attributeId, 5: i32 retrievalMode),
  /*  51 */ Ret_qvTavrel_GetSelfCalLastDateAndTime getSelfCalLastDateAndTime(1: Nulls_qvTavrel_GetSelfCalLastDateAndTime nulls, 2: i32 vi),
  /*  52 */ RetStatus eraseFlashEEPROMSector(1: i32 vi, 2: i32 address),
  /*  53 */ Ret_qvTavrel_ReadFlashEEPROMBlock readFlashEEPROMBlock(1: Nulls_qvTavrel_ReadFlashEEPROMBlock nulls, 2: i32 vi, 3: i32 address, 4: i32 size),
  /*  54 */ RetStatus configurePulseBiasVoltageLevel(1: Nulls_qvTavrel_ConfigurePulseBiasVoltageLevel nulls, 2: i32 vi, 3: string channelName, 4: double level),
  /*  55 */ Ret_qvTavrel_GetAttributeWithOptionsViString getAttributeWithOptionsViString(1: Nulls_qvTavrel_GetAttributeWithOptionsViString nulls, 2: i32 vi, 3: string channelName, 4: i32 attributeId, 5: i32 retrievalMode, 6: i32 bufSize),
  /*  56 */ RetStatus configureApertureTime(1: Nulls_qvTavrel_ConfigureApertureTime nulls, 2: i32 vi, 3: string channelName, 4: double apertureTime, 5: i32 units),
  /*  57 */ Ret_qvTavrel_self_test self_test(1: Nulls_qvTavrel_self_test nulls, 2: i32 vi),
  /*  58 */ Ret_qvTavrel_GetAttributeViBoolean getAttributeViBoolean(1: Nulls_qvTavrel_GetAttributeViBoolean nulls, 2: i32 vi, 3: string channelName, 4: i32 attribute),
  /*  59 */ Ret_qvTavrel_QueryMaxCurrentLimit queryMaxCurrentLimit(1: Nulls_qvTavrel_QueryMaxCurrentLimit nulls, 2: i32 vi, 3: string channelName, 4: double voltageLevel),
  /*  60 */ RetStatus configureCurrentLimitRange(1: Nulls_qvTavrel_ConfigureCurrentLimitRange nulls, 2: i32 vi, 3: string channelName, 4: double range),
  /*  61 */ Ret_qvTavrel_ReadCurrentTemperature readCurrentTemperature(1: Nulls_qvTavrel_ReadCurrentTemperature nulls, 2: i32 vi),
  /*  62 */ Ret_qvTavrel_GetTriggerState getTriggerState(1: Nulls_qvTavrel_GetTriggerState nulls, 2: i32 vi, 3: string channelName),
  /*  63 */ Ret_qvTavrel_GetAttributeWithOptionsViInt32 getAttributeWithOptionsViInt32(1: Nulls_qvTavrel_GetAttributeWithOptionsViInt32 nulls, 2: i32 vi, 3: string channelName, 4: i32 attributeId, 5: i32 retrievalMode),
  /*  64 */ RetStatus changeExtCalPassword(1: Nulls_qvTavrel_ChangeExtCalPassword nulls, 2: i32 vi, 3: string oldPassword, 4: string newPassword),
  /*  65 */ Ret_qvTavrel_GetExtCalLastTemp getExtCalLastTemp(1: Nulls_qvTavrel_GetExtCalLastTemp nulls, 2: i32 vi),
  /*  66 */ RetStatus configurePulseBiasCurrentLimit(1: Nulls_qvTavrel_ConfigurePulseBiasCurrentLimit nulls, 2: i32 vi, 3: string channelName, 4: double limit),
  /*  67 */ Ret_qvTavrel_Measure measure(1: Nulls_qvTavrel_Measure nulls, 2: i32 vi, 3: string channelName, 4: i32 measurementType),
  /*  68 */ Ret_qvTavrel_QueryMaxVoltageLevel queryMaxVoltageLevel(1: Nulls_qvTavrel_QueryMaxVoltageLevel nulls, 2: i32 vi, 3: string channelName, 4: double currentLimit),
  /*  69 */ RetStatus configurePulseVoltageLimitRange(1: Nulls_qvTavrel_ConfigurePulseVoltageLimitRange nulls, 2: i32 vi, 3: string channelName, 4: double range),
  /*  70 */ RetStatus configurePulseVoltageLimit(1: Nulls_qvTavrel_ConfigurePulseVoltageLimit nulls, 2: i32 vi, 3: string channelName, 4: double limit),
  /*  71 */ RetStatus setCalUserDefinedInfo(1: Nulls_qvTavrel_SetCalUserDefinedInfo nulls, 2: i32 vi, 3: string info),
  /*  72 */ Ret_qvTavrel_GetSequenceStep getSequenceStep(1: Nulls_qvTavrel_GetSequenceStep nulls, 2: i32 vi, 3: string channelName),
  /*  73 */ RetStatus configureDigitalEdgeStartTrigger(1: Nulls_qvTavrel_ConfigureDigitalEdgeStartTrigger nulls, 2: i32 vi, 3: string inputTerminal, 4: i32 edge),
  /*  74 */ RetStatus restoreAttributes(1: i32 vi),
  /*  75 */ Ret_qvTavrel_GetCalUserDefinedInfo getCalUserDefinedInfo(1: Nulls_qvTavrel_GetCalUserDefinedInfo nulls, 2: i32 vi),
  /*  76 */ Ret_qvTavrel_GetExtCalLastDateAndTime getExtCalLastDateAndTime(1: Nulls_qvTavrel_GetExtCalLastDateAndTime nulls, 2: i32 vi),
  /*  77 */ Ret_qvTavrel_QueryOutputState queryOutputState(1: Nulls_qvTavrel_QueryOutputState nulls, 2: i32 vi, 3: string channelName, 4: i32 outputState),
  /*  78 */ Ret_qvTavrel_GetExtCalRecommendedInterval getExtCalRecommendedInterval(1: Nulls_qvTavrel_GetExtCalRecommendedInterval nulls, 2: i32 vi),
  /*  79 */ RetStatus reset(1: i32 vi),
  /*  80 */ Ret_qvTavrel_GetCalUserDefinedInfoMaxSize getCalUserDefinedInfoMaxSize(1: Nulls_qvTavrel_GetCalUserDefinedInfoMaxSize nulls, 2: i32 vi),
  /*  81 */ RetStatus setAttributeViString(1: Nulls_qvTavrel_SetAttributeViString nulls, 2: i32 vi, 3: string channelName, 4: i32 attribute, 5: string value),
  /*  82 */ Ret_qvTavrel_GetNextCoercionRecord getNextCoercionRecord(1: Nulls_qvTavrel_GetNextCoercionRecord nulls, 2: i32 vi, 3: i32 bufferSize),
  /*  83 */ Ret_qvTavrel_DiscoverCurrentRanges discoverCurrentRanges(1: Nulls_qvTavrel_DiscoverCurrentRanges nulls, 2: i32 vi, 3: string channelName),
  /*  84 */ Ret_qvTavrel_GetAttributeViReal64 getAttributeViReal64(1: Nulls_qvTavrel_GetAttributeViReal64 nulls, 2: i32 vi, 3: string channelName, 4: i32 attribute),
  /*  85 */ Ret_qvTavrel_GetNextInstructionSequence getNextInstructionSequence(1: Nulls_qvTavrel_GetNextInstructionSequence nulls, 2: i32 vi, 3: string channelName),
  /*  86 */ RetStatus configureOutputEnabled(1: Nulls_qvTavrel_ConfigureOutputEnabled nulls, 2: i32 vi, 3: string channelName, 4: i16 enabled),
  /*  87 */ RetStatus configureSourceMode(1: i32 vi, 2: i32 sourceMode),
  /*  88 */ RetStatus configureSoftwareEdgeSourceTrigger(1: i32 vi),
  /*  89 */ Ret_qvTavrel_GetLastRetrievedMeasurement getLastRetrievedMeasurement(1: Nulls_qvTavrel_GetLastRetrievedMeasurement nulls, 2: i32 vi, 3: string channelName, 4: list<i8> reserved),
  /*  90 */ RetStatus configureDigitalEdgePulseTrigger(1: Nulls_qvTavrel_ConfigureDigitalEdgePulseTrigger nulls, 2: i32 vi, 3: string inputTerminal, 4: i32 edge),
  /*  91 */ RetStatus setSequence(1: Nulls_qvTavrel_SetSequence nulls, 2: i32 vi, 3: string channelName, 4: list<double> values, 5: list<double> sourceDelays, 6: i32 size),
  /*  92 */ Ret_qvTavrel_GetMeasureEngineState getMeasureEngineState(1: Nulls_qvTavrel_GetMeasureEngineState nulls, 2: i32 vi, 3: string channelName),
  /*  93 */ Ret_qvTavrel_GetDeviceSessionState getDeviceSessionState(1: Nulls_qvTavrel_GetDeviceSessionState nulls, 2: i32 vi),
  /*  94 */ Ret_qvTavrel_GetChannelName getChannelName(1: Nulls_qvTavrel_GetChannelName nulls, 2: i32 vi, 3: i32 index, 4: i32 bufferSize),
  /*  95 */ Ret_qvTavrel_revision_query revision_query(1: Nulls_qvTavrel_revision_query nulls, 2: i32 vi),
  /*  96 */ RetStatus sendSoftwareEdgeTrigger(1: i32 vi, 2: i32 trigger),
  /*  97 */ RetStatus setAttributeViBoolean(1: Nulls_qvTavrel_SetAttributeViBoolean nulls, 2: i32 vi, 3: string channelName, 4: i32 attribute, 5: i16 value),
  /*  98 */ Ret_qvTavrel_GetAttributeWithOptionsViInt64 getAttributeWithOptionsViInt64(1: Nulls_qvTavrel_GetAttributeWithOptionsViInt64 nulls, 2: i32 vi, 3: string channelName, 4: i32 attributeId, 5: i32 retrievalMode),
  /*  99 */ RetStatus configurePulseCurrentLevel(1: Nulls_qvTavrel_ConfigurePulseCurrentLevel nulls, 2: i32 vi, 3: string channelName, 4: double level),
  /* 100 */ RetStatus saveAttributes(1: i32 vi),
  /* 101 */ RetStatus importAttributeConfigurationFile(1: Nulls_qvTavrel_ImportAttributeConfigurationFile nulls, 2: i32 vi, 3: string filePath),
  /* 102 */ RetStatus disableSequenceAdvanceTrigger(1: i32 vi),
  /* 103 */ Ret_GV_qvTavrel_MeasureMultiple gvMeasureMultiple(1: Nulls_GV_qvTavrel_MeasureMultiple nulls, 2: i32 vi, 3: string channelName),
  /* 104 */ RetStatus configureVoltageLimit(1: Nulls_qvTavrel_ConfigureVoltageLimit nulls, 2: i32 vi, 3: string channelName, 4: double limit),
  /* 105 */ RetStatus invalidateAllAttributes(1: i32 vi),
  /* 106 */ RetStatus configureSoftwareEdgeMeasureTrigger(1: i32 vi),
  /* 107 */ RetStatus configureCurrentLimit(1: Nulls_qvTavrel_ConfigureCurrentLimit nulls, 2: i32 vi, 3: string channelName, 4: i32 behavior, 5: double limit),
  /* 108 */ RetStatus setAttributeViInt64(1: Nulls_qvTavrel_SetAttributeViInt64 nulls, 2: i32 vi, 3: string channelName, 4: i32 attribute, 5: i64 value),
  /* 109 */ Ret_qvTavrel_GetAttributeWithOptionsViReal64 getAttributeWithOptionsViReal64(1: Nulls_qvTavrel_GetAttributeWithOptionsViReal64 nulls, 2: i32 vi, 3: string channelName, 4: i32 attributeId, 5: i32 retrievalMode),
  /* 110 */ RetStatus resetOutputProtection(1: Nulls_qvTavrel_ResetOutputProtection nulls, 2: i32 vi, 3: string channelName),
  /* 111 */ RetStatus resetWithDefaults(1: i32 vi),
  /* 112 */ RetStatus configurePulseCurrentLevelRange(1: Nulls_qvTavrel_ConfigurePulseCurrentLevelRange nulls, 2: i32 vi, 3: string channelName, 4: double range),
  /* 113 */ RetStatus setAttributeViReal64(1: Nulls_qvTavrel_SetAttributeViReal64 nulls, 2: i32 vi, 3: string channelName, 4: i32 attribute, 5: double value),
  /* 114 */ RetStatus configureVoltageLevel(1: Nulls_qvTavrel_ConfigureVoltageLevel nulls, 2: i32 vi, 3: string channelName, 4: double level),
  /* 115 */ Ret_qvTavrel_GetAttributeWithOptionsViSession getAttributeWithOptionsViSession(1: Nulls_qvTavrel_GetAttributeWithOptionsViSession nulls, 2: i32 vi, 3: string channelName, 4: i32 attributeId, 5: i32 retrievalMode),
  /* 116 */ Ret_qvTavrel_GetAttributeViInt32 getAttributeViInt32(1: Nulls_qvTavrel_GetAttributeViInt32 nulls, 2: i32 vi, 3: string channelName, 4: i32 attribute),
  /* 117 */ RetStatus abort(1: i32 vi),
  /* 118 */ Ret_qvTavrel_GetAttributeViSession getAttributeViSession(1: Nulls_qvTavrel_GetAttributeViSession nulls, 2: i32 vi, 3: string channelName, 4: i32 attribute),
  /* 119 */ RetStatus calSelfCalibrate(1: Nulls_qvTavrel_CalSelfCalibrate nulls, 2: i32 vi, 3: string channelName),
  /* 120 */ RetStatus resetInterchangeCheck(1: i32 vi),
  /* 121 */ RetStatus configureOutputFunction(1: Nulls_qvTavrel_ConfigureOutputFunction nulls, 2: i32 vi, 3: string channelName, 4: i32 outputFunction),
  /* 122 */ Ret_qvTavrel_QueryMinCurrentLimit queryMinCurrentLimit(1: Nulls_qvTavrel_QueryMinCurrentLimit nulls, 2: i32 vi, 3: string channelName, 4: double voltageLevel),
  /* 123 */ RetStatus configurePulseCurrentLimitRange(1: Nulls_qvTavrel_ConfigurePulseCurrentLimitRange nulls, 2: i32 vi, 3: string channelName, 4: double range),
  /* 124 */ Ret_qvTavrel_GetAttributeViString getAttributeViString(1: Nulls_qvTavrel_GetAttributeViString nulls, 2: i32 vi, 3: string channelName, 4: i32 attribute, 5: i32 bufSize),
  /* 125 */ RetStatus configurePowerLineFrequency(1: i32 vi, 2: double powerLineFrequency),
  /* 126 */ RetStatus requestPrivilege(1: i32 vi, 2: i32 privilegeLevel),
  /* 127 */ Ret_qvTavrel_GetSequenceEngineState getSequenceEngineState(1: Nulls_qvTavrel_GetSequenceEngineState nulls, 2: i32 vi, 3: string channelName),
  /* 128 */ RetStatus configureSoftwareEdgePulseTrigger(1: i32 vi),
  /* 129 */ Ret_qvTavrel_UnlockSession unlockSession(1: Nulls_qvTavrel_UnlockSession nulls, 2: i32 vi),
  /* 130 */ RetStatus exportAttributeConfigurationFile(1: Nulls_qvTavrel_ExportAttributeConfigurationFile nulls, 2: i32 vi, 3: string filePath),
  /* 131 */ RetStatus configureSoftwareEdgeSequenceAdvanceTrigger(1: i32 vi),
  /* 132 */ Ret_qvTavrel_QueryInCompliance queryInCompliance(1: Nulls_qvTavrel_QueryInCompliance nulls, 2: i32 vi, 3: string channelName),
  /* 133 */ Ret_qvTavrel_ExportAttributeConfigurationBuffer exportAttributeConfigurationBuffer(1: Nulls_qvTavrel_ExportAttributeConfigurationBuffer nulls, 2: i32 vi, 3: i32 size),
  /* 134 */ RetStatus configurePulseBiasCurrentLevel(1: Nulls_qvTavrel_ConfigurePulseBiasCurrentLevel nulls, 2: i32 vi, 3: string channelName, 4: double level),
  /* 135 */ Ret_qvTavrel_GetTriggerStateByName getTriggerStateByName(1: Nulls_qvTavrel_GetTriggerStateByName nulls, 2: i32 vi, 3: string channelName, 4: i16 triggerName),
  /* 136 */ RetStatus initiate(1: i32 vi),
  /* 137 */ RetStatus configureSoftwareEdgeStartTrigger(1: i32 vi),
  /* 138 */ RetStatus configurePulseVoltageLevelRange(1: Nulls_qvTavrel_ConfigurePulseVoltageLevelRange nulls, 2: i32 vi, 3: string channelName, 4: double range),
}
