// The build's settings for the pages: the wordmark's words, the hosted service's domain, the name
// of its storage, the support address, the hosted download site, the hosted API address and the
// domain of the S3 provider's regional endpoints. The build writes its own values in place of
// this file; these are its defaults, for opening index.html from the folder.
window.VX = window.VX || {};
window.VX.build = { wordmark: ["vellumix", "backup", ".example"], hostedDomain: "vellumix.example",
  storageLabel: "Vellumix storage", supportAddress: "support@vellumix.example",
  downloadBase: "https://dl.vellumix.example",
  apiBase: "https://api.vellumix.example", providerDomain: "amazonaws.com" };
