// The connection setup dialog: choose AWS (environment or a named profile, with a region) or a
// compatible endpoint (URL, region, access keys), test the choice, and save it once the test passed.
import type { ReactNode } from 'react';
import { Check, ChevronLeft, ChevronRight, CircleCheck, Eye, EyeOff, LoaderCircle, Settings, X } from 'lucide-react';
import { Button } from '../../components/ui/Button';
import { Chip } from '../../components/ui/Chip';
import { Dialog, DialogBody, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../../components/ui/Dialog';
import { InlineNotice } from '../../components/ui/InlineNotice';
import { SegmentedTabs } from '../../components/ui/SegmentedTabs';
import { Select } from '../../components/ui/Select';
import { TextField } from '../../components/ui/TextField';
import { cn } from '../../lib/cn';
import { REGIONS } from './regions';
import { LOCALSTACK_PRESET, targetName, type AuthMethod, type SetupTarget } from './setupForm';
import { useConnectionSetup, type ConnectionSetupCallbacks } from './useConnectionSetup';

const TARGETS = [
  { key: 'aws', label: 'AWS' },
  { key: 'aws_compatible', label: 'AWS-compatible' },
];
const AWS_REGION_OPTIONS = REGIONS.map((region) => ({ key: region.id, label: region.id }));
const AUTH_METHOD_OPTIONS = [
  { key: 'environment', label: 'Environment Variables' },
  { key: 'profile', label: 'AWS Profile' },
];
const ACCESS_KEYS_OPTIONS = [{ key: 'access_keys', label: 'Access Keys' }];

const GUIDANCE: Record<SetupTarget, string> = {
  aws_compatible: 'Verify the endpoint URL, region, and credentials.',
  aws: 'Verify credentials, region, and IAM permissions. Try `aws sts get-caller-identity` via CLI.',
};

/** Content that folds away (height and opacity over 200 ms) and is inert while folded. */
function Reveal({ shown, children }: { shown: boolean; children: ReactNode }) {
  return (
    <div
      inert={!shown}
      aria-hidden={!shown || undefined}
      className={cn(
        'grid transition-[grid-template-rows,opacity] duration-200',
        shown ? 'grid-rows-[1fr] opacity-100' : 'grid-rows-[0fr] opacity-0',
      )}
    >
      <div className="min-h-0 overflow-hidden">{children}</div>
    </div>
  );
}

export type ConnectionSetupDialogProps = ConnectionSetupCallbacks;

export function ConnectionSetupDialog({ onClose, onCredentialsUpdated }: ConnectionSetupDialogProps) {
  const setup = useConnectionSetup({ onClose, onCredentialsUpdated });
  const { values, status, errorText } = setup;
  const compatible = values.target === 'aws_compatible';
  const target = targetName(values.target);
  const profileOptions = [...new Set([...setup.profiles, ...(values.profileName ? [values.profileName] : [])])].map(
    (name) => ({ key: name, label: name }),
  );

  return (
    <Dialog
      open
      size="2xl"
      className="workspace-card"
      onOpenChange={(open) => {
        if (!open) onClose();
      }}
    >
      <DialogHeader>
        <div className="flex min-w-0 items-center gap-3">
          <Settings aria-hidden="true" className="size-5 shrink-0 text-secondary" />
          <div className="flex min-w-0 flex-col">
            <DialogTitle className="truncate font-semibold">AWS Credentials Setup</DialogTitle>
            <DialogDescription className="truncate">
              Choose a target and credentials, then verify the connection before saving
            </DialogDescription>
          </div>
        </div>
        <Button variant="light" size="sm" iconOnly aria-label="Close credentials setup" onClick={onClose}>
          <X aria-hidden="true" className="size-4" />
        </Button>
      </DialogHeader>

      {/* Room above the target tabs for their focus ring, which the scrolled body would cut. */}
      <DialogBody className="flex max-h-[65vh] flex-col gap-4 pt-1">
        <SegmentedTabs
          label="Connection target"
          items={TARGETS}
          selectedKey={values.target}
          onSelect={(key) => setup.chooseTarget(key as SetupTarget)}
        />

        {errorText && (status === 'idle' || status === 'valid') && <InlineNotice tone="danger" title={errorText} />}

        <Reveal shown={compatible}>
          <div className="flex flex-col gap-1.5">
            <TextField
              label="Compatible endpoint URL"
              placeholder={LOCALSTACK_PRESET.endpointUrl}
              className="aws-credentials-input"
              value={values.endpointUrl}
              onChange={(event) => setup.edit({ endpointUrl: event.target.value })}
            />
            <p className="text-caption text-tertiary">Point to LocalStack or any SQS-compatible service.</p>
          </div>
        </Reveal>

        <div className="grid grid-cols-2 gap-3">
          {compatible ? (
            <TextField
              label="Region"
              placeholder="Region"
              className="aws-credentials-input"
              value={values.compatibleRegion}
              onChange={(event) => setup.edit({ compatibleRegion: event.target.value })}
            />
          ) : (
            <Select
              label="AWS Region"
              className="aws-credentials-input"
              options={AWS_REGION_OPTIONS}
              selectedKey={values.awsRegion}
              onSelectionChange={(key) => setup.edit({ awsRegion: key })}
            />
          )}
          {compatible ? (
            <Select
              label="Auth Method"
              className="aws-credentials-input"
              options={ACCESS_KEYS_OPTIONS}
              selectedKey="access_keys"
              onSelectionChange={() => undefined}
            />
          ) : (
            <Select
              label="Auth Method"
              className="aws-credentials-input"
              options={AUTH_METHOD_OPTIONS}
              selectedKey={values.authMethod}
              onSelectionChange={(key) => setup.chooseAuthMethod(key as AuthMethod)}
            />
          )}
        </div>

        {!compatible && values.authMethod === 'profile' && (
          <div className="flex flex-col gap-1.5">
            <Select
              label="AWS Profile"
              placeholder="Select a profile"
              className="aws-credentials-input"
              options={profileOptions}
              selectedKey={values.profileName}
              onSelectionChange={(key) => setup.edit({ profileName: key })}
            />
            <p className="text-caption text-tertiary">Profiles are read from ~/.aws/config.</p>
            {setup.profilesLoading && <InlineNotice tone="info" title="Loading AWS profiles..." />}
          </div>
        )}
        {!compatible && values.authMethod === 'environment' && (
          <InlineNotice tone="info" title="Ensure AWS environment variables are set before launching the app." />
        )}
        {!compatible && setup.profileError && <InlineNotice tone="danger" title={setup.profileError} />}

        {compatible && (
          <div className="grid grid-cols-2 gap-3">
            <TextField
              label="Access Key ID"
              placeholder="Access Key ID"
              className="aws-credentials-input"
              autoComplete="off"
              value={values.accessKeyId}
              onChange={(event) => setup.edit({ accessKeyId: event.target.value })}
            />
            <TextField
              label="Secret Access Key"
              placeholder="Secret Access Key"
              className="aws-credentials-input"
              type={setup.showSecret ? 'text' : 'password'}
              autoComplete="off"
              value={values.secretAccessKey}
              onChange={(event) => setup.edit({ secretAccessKey: event.target.value })}
              endContent={
                <button
                  type="button"
                  aria-label={setup.showSecret ? 'Hide credential value' : 'Show credential value'}
                  className="cursor-pointer text-muted hover:text-foreground"
                  onClick={setup.toggleSecret}
                >
                  {setup.showSecret ? (
                    <EyeOff aria-hidden="true" className="size-4" />
                  ) : (
                    <Eye aria-hidden="true" className="size-4" />
                  )}
                </button>
              }
            />
          </div>
        )}

        {status === 'validating' && (
          <div className="surface-card flex items-center gap-3">
            <LoaderCircle aria-hidden="true" className="size-5 animate-spin text-accent" />
            <div className="flex flex-col">
              <span className="text-control font-semibold text-foreground">Testing {target} connection...</span>
              <span className="text-caption text-tertiary">This may take a few seconds</span>
            </div>
          </div>
        )}
        {status === 'valid' && (
          <div role="status" className="surface-card flex items-start gap-3 border-accent-success-border bg-accent-success-muted">
            <CircleCheck aria-hidden="true" className="size-5 shrink-0 text-accent-success" />
            <div className="flex flex-col gap-1">
              <div className="flex items-center gap-2">
                <span className="text-control font-semibold text-foreground">Connection Successful</span>
                <Chip color="success">{setup.latencyMs ?? 0}ms</Chip>
              </div>
              <span className="text-caption text-secondary">
                Your {target} credentials are working correctly. Save the connection to continue.
              </span>
            </div>
          </div>
        )}
        {status === 'invalid' && (
          <InlineNotice
            tone="danger"
            title="Connection failed"
            description={`${errorText ?? ''} ${GUIDANCE[values.target]}`}
          />
        )}
      </DialogBody>

      <DialogFooter className="justify-between border-t border-edge-subtle">
        <Button
          variant="bordered"
          startContent={<ChevronLeft aria-hidden="true" className="size-4" />}
          onClick={onClose}
        >
          Back
        </Button>
        {status === 'valid' ? (
          <Button
            color="primary"
            loading={setup.busy}
            startContent={<Check aria-hidden="true" className="size-4" />}
            onClick={() => void setup.saveConnection()}
          >
            {setup.busy ? 'Saving...' : 'Save connection'}
          </Button>
        ) : (
          <Button
            color="primary"
            disabled={setup.busy || status === 'validating'}
            endContent={<ChevronRight aria-hidden="true" className="size-4" />}
            onClick={() => void setup.testConnection()}
          >
            {status === 'validating' ? 'Testing...' : 'Test connection'}
          </Button>
        )}
      </DialogFooter>
    </Dialog>
  );
}
