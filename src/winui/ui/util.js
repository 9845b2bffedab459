// Readers of the agent's values, and the formats of sizes, durations and dates.
window.VX = window.VX || {};
