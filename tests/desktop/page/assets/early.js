// Runs before the page's own inline script, so that the policy's refusal of it is seen.
window.policyViolations = [];
document.addEventListener('securitypolicyviolation', (event) => {
  window.policyViolations.push(event.violatedDirective || event.effectiveDirective);
});
